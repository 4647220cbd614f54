#pragma once
// Lets Beast's synchronous HTTP reader and writer run over any rt::Stream, so the same
// parser serves kernel sockets and connections of the in-process stack.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/rt/stream.hpp"

namespace userspace {

// Bodies are streamed, never collected, so they need no size limit. Beast 1.74 compares a
// Content-Length against an empty limit as exceeding it, so "none" is spelled as the maximum.
inline constexpr uint64_t NoBodyLimit = ~uint64_t{0};

inline std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

class BeastStream {
 public:
  explicit BeastStream(rt::Stream& s) : s_(s) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = s_.read(rt::Bytes(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        Failed(n.error(), ec);
        return 0;
      }
      return *n;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Small pieces (a header, a chunk size line) are gathered into one write: with Nagle off
  // every write is a segment of its own.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    scratch_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto p = static_cast<const uint8_t*>(b.data());
      if (scratch_.empty() && b.size() >= Gather) return Put(rt::CBytes(p, b.size()), ec);
      if (scratch_.size() + b.size() > Gather) break;
      scratch_.insert(scratch_.end(), p, p + b.size());
    }
    if (scratch_.empty()) return 0;
    return Put(rt::CBytes(scratch_.data(), scratch_.size()), ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The stream's own error behind the last failed read or write.
  const rt::Error& GetError() const { return err_; }
  rt::Stream& GetStream() { return s_; }

 private:
  static constexpr size_t Gather = 64 * 1024;

  size_t Put(rt::CBytes b, boost::system::error_code& ec) {
    auto n = s_.write(b);
    if (!n) {
      Failed(n.error(), ec);
      return 0;
    }
    return *n;
  }
  void Failed(const rt::Error& e, boost::system::error_code& ec) {
    err_ = e;
    ec = rt::is(e, rt::ErrEOF) ? boost::asio::error::make_error_code(boost::asio::error::eof)
                               : boost::asio::error::make_error_code(boost::asio::error::connection_aborted);
  }

  rt::Stream& s_;
  rt::Error err_;
  std::vector<uint8_t> scratch_;
};

static_assert(boost::beast::is_sync_read_stream<BeastStream>::value);
static_assert(boost::beast::is_sync_write_stream<BeastStream>::value);

}  // namespace userspace
