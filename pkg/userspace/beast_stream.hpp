#pragma once
// Beast's HTTP parser and serializer driven by tasks on the loop over any AsyncStream, so
// the same code reads and writes messages on the clients' sockets and on connections
// through the in-process stack. Beast's own algorithms want an Asio stream; these are the
// same steps (read into the buffer, put into the parser; next/consume on the serializer)
// as coroutines.
#include <utility>  // Boost 1.74 headers use std::exchange without including it

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/userspace/async_stream.hpp"

namespace userspace {

// Bodies are streamed, never collected, so they need no size limit. Beast 1.74 compares a
// Content-Length against an empty limit as exceeding it, so "none" is spelled as the maximum.
inline constexpr uint64_t NoBodyLimit = ~uint64_t{0};

inline std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

class HttpStream {
 public:
  using ErrorCode = boost::system::error_code;

  explicit HttpStream(AsyncStream& s) : s_(s) {}

  // One read from the stream into the parser (more when the parser needs more to make
  // progress). The end of the stream before any byte of a message is end_of_stream.
  template <bool IsRequest>
  Awaitable<ErrorCode> ReadSome(boost::beast::flat_buffer& b, boost::beast::http::basic_parser<IsRequest>& p) {
    namespace http = boost::beast::http;
    ErrorCode ec;
    if (b.size() > 0) {
      if (Parse(b, p, ec); ec != http::error::need_more) co_return ec;
    }
    for (;;) {
      const size_t size = boost::beast::read_size(b, ReadChunk);
      if (size == 0) co_return http::error::buffer_overflow;
      auto space = b.prepare(size);
      auto n = co_await s_.ReadSome(rt::Bytes(static_cast<uint8_t*>(space.data()), space.size()));
      if (!n) {
        err_ = n.error();
        if (!rt::is(n.error(), rt::ErrEOF)) co_return boost::asio::error::connection_aborted;
        if (!p.got_some()) co_return http::error::end_of_stream;
        p.put_eof(ec);
        co_return ec;
      }
      b.commit(*n);
      if (Parse(b, p, ec); ec != http::error::need_more) co_return ec;
    }
  }

  Awaitable<ErrorCode> ReadHeader(boost::beast::flat_buffer& b, auto& p) {
    while (!p.is_header_done())
      if (auto ec = co_await ReadSome(b, p)) co_return ec;
    co_return ErrorCode{};
  }

  // Up to the end of the message, or until a buffer body's buffer is full (need_buffer).
  Awaitable<ErrorCode> Read(boost::beast::flat_buffer& b, auto& p) {
    while (!p.is_done())
      if (auto ec = co_await ReadSome(b, p)) co_return ec;
    co_return ErrorCode{};
  }

  // Writes what the serializer has ready: the head only, or up to the end of the message
  // or of a buffer body's current piece (need_buffer).
  Awaitable<ErrorCode> WriteHeader(auto& sr) {
    sr.split(true);
    while (!sr.is_header_done())
      if (auto ec = co_await WriteSome(sr)) co_return ec;
    co_return ErrorCode{};
  }
  Awaitable<ErrorCode> Write(auto& sr) {
    sr.split(false);
    while (!sr.is_done())
      if (auto ec = co_await WriteSome(sr)) co_return ec;
    co_return ErrorCode{};
  }

  // The stream's own error behind the last failed read or write.
  const rt::Error& GetError() const { return err_; }
  AsyncStream& Stream() { return s_; }

 private:
  static constexpr size_t ReadChunk = 64 * 1024;
  // Small pieces (a head, a chunk-size line) go out as one write: with Nagle off every
  // write is a segment of its own. Larger ones are written from where they are.
  static constexpr size_t Gather = 4 * 1024;

  template <bool IsRequest>
  static void Parse(boost::beast::flat_buffer& b, boost::beast::http::basic_parser<IsRequest>& p, ErrorCode& ec) {
    size_t used = p.put(b.data(), ec);
    b.consume(used);
  }

  Awaitable<ErrorCode> WriteSome(auto& sr) {
    ErrorCode ec;
    pieces_.clear();
    sr.next(ec, [&](ErrorCode&, const auto& buffers) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
        if (boost::asio::const_buffer c = *it; c.size() > 0) pieces_.push_back(c);
    });
    if (ec) co_return ec;
    size_t total = 0;
    scratch_.clear();
    for (auto& c : pieces_) {
      total += c.size();
      auto* p = static_cast<const uint8_t*>(c.data());
      if (c.size() < Gather) {
        scratch_.insert(scratch_.end(), p, p + c.size());
        continue;
      }
      if (auto e = co_await Flush(); e) co_return e;
      if (auto w = co_await s_.WriteAll(rt::CBytes(p, c.size())); !w) co_return Failed(w.error());
    }
    if (auto e = co_await Flush(); e) co_return e;
    sr.consume(total);
    co_return ErrorCode{};
  }

  Awaitable<ErrorCode> Flush() {
    if (scratch_.empty()) co_return ErrorCode{};
    auto w = co_await s_.WriteAll(rt::CBytes(scratch_.data(), scratch_.size()));
    scratch_.clear();
    if (!w) co_return Failed(w.error());
    co_return ErrorCode{};
  }

  ErrorCode Failed(const rt::Error& e) {
    err_ = e;
    return boost::asio::error::connection_aborted;
  }

  AsyncStream& s_;
  rt::Error err_;
  std::vector<boost::asio::const_buffer> pieces_;
  std::vector<uint8_t> scratch_;
};

}  // namespace userspace
