// The HTTP side of the local proxies: CONNECT tunnels and absolute-URL forward requests,
// parsed and written with Beast over the client's stream.
#include <utility>  // Boost 1.74 headers use std::exchange without including it

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <charconv>

#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/userspace/beast_stream.hpp"
#include "pkg/userspace/http_client.hpp"
#include "pkg/userspace/server.hpp"

namespace userspace {

namespace {

namespace http = boost::beast::http;
namespace beast = boost::beast;

// Request heads beyond this are refused; a client cannot make the proxy hold more.
constexpr size_t HeaderLimit = 1 << 20;
// Request bodies up to this size are kept so that a 307/308 redirect can send them again;
// larger ones stream through.
constexpr size_t KeepBody = 64 * 1024;
constexpr size_t Piece = 16 * 1024;
constexpr size_t BodyReadBuffer = 64 * 1024;

constexpr std::string_view BadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view HeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";

using RequestParser = http::request_parser<http::buffer_body>;

bool HasScheme(std::string_view target) {
  for (size_t i = 0; i < target.size(); i++) {
    char c = target[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 && !alpha) return false;
    if (c == ':') return true;
    if (!alpha && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// A port of a CONNECT target: decimal digits only, 1 to 65535.
int ConnectPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return -1;
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text[0] == '+' || v < 1 || v > 65535) return -1;
  return v;
}

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// The plain error form: the text and a line feed as a plain-text body.
Awaitable<bool> WritePlain(HttpStream& s, unsigned status, std::string_view text, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  res.keep_alive(keep_alive);
  http::response_serializer<http::string_body> sr{res};
  auto ec = co_await s.Write(sr);
  co_return !ec;
}

Awaitable<rt::Result<size_t>> ReadBody(HttpStream& s, beast::flat_buffer& buf, RequestParser& p, rt::Bytes out) {
  // Beast reads no more than the buffer's free capacity at a time; grown only for bodies,
  // so idle keep-alive connections stay small.
  if (buf.capacity() < BodyReadBuffer) buf.reserve(BodyReadBuffer);
  while (!p.is_done()) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    auto ec = co_await s.Read(buf, p);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (s.GetError()) co_return rt::fail(s.GetError());
      co_return rt::fail(rt::Error(ec.message()));
    }
    size_t n = out.size() - p.get().body().size;
    if (n > 0) co_return n;
  }
  co_return size_t{0};
}

Awaitable<> Reply(Session& s, std::string_view text) {
  auto w = co_await s.Client.WriteAll(rt::CBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  (void)w;  // a client that went away needs no answer
}

Awaitable<> HandleConnect(Session& s, beast::flat_buffer& buf, const std::string& target, const ConnEnv& env) {
  std::string host, port_text;
  if (auto hp = rt::split_host_port(target)) {
    host = hp->first;
    port_text = hp->second;
  } else {
    host = target;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port_text = "443";
  }
  int port = ConnectPort(port_text);
  if (port < 0) co_return co_await Reply(s, "HTTP/1.1 400 Bad Request\r\n\r\n");
  // A client may send its first bytes without waiting for the reply; they belong to the tunnel.
  const std::string what = "CONNECT " + target;
  co_await DialAndBridge(s, env, host, static_cast<uint16_t>(port), buf, "HTTP/1.1 200 Connection Established\r\n\r\n",
                         "HTTP/1.1 502 Bad Gateway\r\n\r\n", what);
}

// Answers one forward request; false when the connection cannot serve another one.
Awaitable<bool> HandleForward(HttpStream& bs, beast::flat_buffer& buf, RequestParser& p, OriginSlot& origin,
                              const ConnEnv& env) {
  auto& req = p.get();
  const std::string method(req.method_string());
  const std::string target(req.target());
  bool keep = req.keep_alive();

  if (!HasScheme(target)) {
    if (!p.is_done()) keep = false;  // an unread body would be taken for the next request
    co_return co_await WritePlain(bs, 400, "proxy requests require an absolute URL", keep) && keep;
  }

  ClientRequest creq;
  creq.Method = method;
  creq.Url = target;
  const bool expect_continue = rt::equal_fold(Sv(req[http::field::expect]), "100-continue");
  for (auto& f : req) {
    auto name = Sv(f.name_string());
    if (rt::equal_fold(name, "Proxy-Connection") || rt::equal_fold(name, "Proxy-Authorization")) continue;
    // Hop-by-hop framing of this connection; the client sets its own for the origin.
    if (rt::equal_fold(name, "Host") || rt::equal_fold(name, "Connection") ||
        rt::equal_fold(name, "Content-Length") || rt::equal_fold(name, "Transfer-Encoding"))
      continue;
    if (expect_continue && rt::equal_fold(name, "Expect")) continue;  // answered here
    creq.Headers.emplace_back(std::string(name), std::string(f.value()));
  }
  creq.HasBody = req.count(http::field::content_length) > 0 || req.count(http::field::transfer_encoding) > 0;
  if (!p.is_done()) {
    if (p.content_length()) creq.Length = *p.content_length();
    if (expect_continue) {
      constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
      auto w = co_await bs.Stream().WriteAll(rt::CBytes(reinterpret_cast<const uint8_t*>(continue_line.data()), continue_line.size()));
      if (!w) co_return false;
    }
    auto piece = std::make_unique_for_overwrite<uint8_t[]>(Piece);
    while (!p.is_done() && creq.Body.size() < KeepBody) {
      auto n = co_await ReadBody(bs, buf, p, rt::Bytes(piece.get(), Piece));
      if (!n) co_return false;  // the client went away
      creq.Body.append(reinterpret_cast<const char*>(piece.get()), *n);
    }
    if (!p.is_done()) creq.More = [&](rt::Bytes out) { return ReadBody(bs, buf, p, out); };
  }

  auto resp = co_await env.Client.Send(env.Ctx, std::move(creq), &origin);
  if (!p.is_done()) keep = false;
  if (!resp) {
    if (!env.Ctx.done()) rt::logf(env.Log, "userspace: HTTP {} {}: {}", method, target, resp.error());
    co_return co_await WritePlain(bs, 502, resp.error().message(), keep) && keep;
  }
  ClientResponse& r = **resp;

  http::response<http::buffer_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(r.Status));
  if (!r.Reason.empty()) res.reason(r.Reason);
  for (auto& [name, value] : r.Headers) {
    // Hop-by-hop headers describe the origin connection, not this one.
    if (rt::equal_fold(name, "Connection") || rt::equal_fold(name, "Keep-Alive") ||
        rt::equal_fold(name, "Proxy-Connection") || rt::equal_fold(name, "Transfer-Encoding"))
      continue;
    res.insert(name, value);
  }
  if (r.HasBody && !r.ContentLength) {
    if (req.version() >= 11)
      res.chunked(true);
    else
      keep = false;  // an HTTP/1.0 client reads the body up to the close
  }
  res.keep_alive(keep);

  http::response_serializer<http::buffer_body> sr{res};
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = r.HasBody;
  if (auto ec = co_await bs.WriteHeader(sr)) co_return false;
  if (r.HasBody) {
    auto piece = std::make_unique_for_overwrite<uint8_t[]>(Piece);
    for (;;) {
      auto n = co_await r.Read(rt::Bytes(piece.get(), Piece));
      if (!n) co_return false;  // the origin cut the body short; closing tells the client
      if (*n == 0) break;
      res.body().data = piece.get();
      res.body().size = *n;
      res.body().more = true;
      auto ec = co_await bs.Write(sr);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  auto ec = co_await bs.Write(sr);
  co_return !ec && keep;
}

}  // namespace

Awaitable<> ServeHttp(Session& s, beast::flat_buffer& buf, const ConnEnv& env) {
  buf.max_size(HeaderLimit + 64 * 1024);
  HttpStream client(s.Client);
  // The origin connection of the last request waits here for the next one.
  OriginSlot origin;
  for (;;) {
    RequestParser p;
    p.header_limit(HeaderLimit);
    p.body_limit(NoBodyLimit);
    auto ec = co_await client.ReadHeader(buf, p);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        co_await Reply(s, HeaderTooLarge);
      else if (IsParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_await Reply(s, BadRequest);
      co_return;
    }
    if (p.get().method_string() == "CONNECT") {
      origin.Drop();
      const std::string target(p.get().target());
      co_return co_await HandleConnect(s, buf, target, env);
    }
    if (!co_await HandleForward(client, buf, p, origin, env)) co_return;
  }
}

}  // namespace userspace
