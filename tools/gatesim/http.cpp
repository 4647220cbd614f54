/*
 * Serves HTTP/1.x over a buffered stream. ServeHttp reads a first line and offers it to the
 * takeover callback. Otherwise ReadHttpRequest parses the head and body, the handler builds a
 * reply and WriteHttpResponse sends it. The read deadline is an idle limit while waiting for a
 * request, a shorter head limit while one arrives, and none while the handler runs. FormValue
 * decodes form bodies; HttpRequest looks up headers case-insensitively and cookies by exact name.
 */
#include "tools/gatesim/http.hpp"

#include <charconv>

#include <fmt/format.h>

#include "pkg/rt/text.hpp"
#include "tools/gatesim/events.hpp"

namespace tools::gatesim {

namespace {

constexpr auto IdleHttp = std::chrono::seconds(120);
constexpr auto HeadTimeout = std::chrono::seconds(30);

// Strips every trailing CR and LF, so both CRLF and bare LF endings work.
std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int Hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes + as a space and %XX as one byte; a truncated or non-hex escape fails the whole string.
// E.g. "a%2Bb" gives "a+b", while "a%2" gives nullopt.
std::optional<std::string> UnescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Hexval(s[i + 1]), l = Hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(char(h << 4 | l));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// First match by case-insensitive name; an absent header and an empty one both give the empty
// string.
std::string HttpRequest::GetHeader(std::string_view name) const {
  for (auto& [k, v] : Headers)
    if (rt::equal_fold(k, name)) return v;
  return {};
}

std::vector<std::string> HttpRequest::HeadersNamed(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : Headers)
    if (rt::equal_fold(k, name)) out.push_back(v);
  return out;
}

bool HttpRequest::GetKeepAlive() const {
  auto c = rt::to_lower(GetHeader("Connection"));
  // HTTP/1.0 keeps the connection only on an explicit keep-alive; later versions keep it unless
  // Connection mentions close.
  if (Version == "HTTP/1.0") return c.find("keep-alive") != std::string::npos;
  return c.find("close") == std::string::npos;
}

std::optional<std::string> HttpRequest::GetCookie(std::string_view name) const {
  std::optional<std::string> found;
  for (auto& h : HeadersNamed("Cookie")) {
    for (auto& part : rt::split_any(h, ";")) {
      auto p = rt::trim(part);
      auto eq = p.find('=');
      if (eq == std::string::npos) continue;
      // The last occurrence wins: a client that was given a new value sends it last.
      if (rt::trim(p.substr(0, eq)) == name) found = rt::trim(p.substr(eq + 1));
    }
  }
  return found;
}

rt::Result<HttpRequest> ReadHttpRequest(rt::BufferedStream& s, std::string_view first_line) {
  HttpRequest r;
  auto line = Chomp(std::string(first_line));
  auto parts = rt::split_any(line, " ");
  // The version must start with HTTP/1.; any query is split off the target, so Path never contains
  // '?'.
  if (parts.size() != 3 || !rt::has_prefix(parts[2], "HTTP/1."))
    return rt::fail(rt::errorf("malformed request line {}", rt::quote(line)));
  r.Method = parts[0];
  r.Target = parts[1];
  r.Version = parts[2];
  auto q = r.Target.find('?');
  r.Path = r.Target.substr(0, q);
  if (q != std::string::npos) r.Query = r.Target.substr(q + 1);

  // The head limit counts the request line too and is checked after each line is read.
  size_t head = first_line.size();
  for (;;) {
    auto l = s.read_line(MaxHead);
    if (!l) return rt::fail(rt::wrap(l.error(), "read request head"));
    head += l->size();
    if (head > MaxHead) return rt::fail(rt::Error("request head too large"));
    auto h = Chomp(*l);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string::npos) return rt::fail(rt::errorf("malformed header line {}", rt::quote(h)));
    r.Headers.emplace_back(rt::trim(h.substr(0, colon)), rt::trim(h.substr(colon + 1)));
  }

  // Any Transfer-Encoding header is refused, whatever its value; only Content-Length bodies are
  // read.
  if (!r.GetHeader("Transfer-Encoding").empty()) return rt::fail(rt::Error("chunked request bodies are not supported"));
  auto cl = r.GetHeader("Content-Length");
  if (!cl.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The whole value must parse as a decimal number, so signs, spaces or trailing text are
    // rejected.
    if (ec != std::errc() || end != cl.data() + cl.size()) return rt::fail(rt::errorf("bad Content-Length {}", rt::quote(cl)));
    if (n > MaxBody) return rt::fail(rt::errorf("request body too large ({} bytes)", n));
    // 100 Continue goes out only when there is a body to wait for.
    if (n > 0 && rt::equal_fold(r.GetHeader("Expect"), "100-continue")) {
      if (auto w = s.write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")); !w) return rt::fail(w.error());
    }
    r.Body.resize(n);
    if (auto f = rt::read_full(s, rt::Bytes(reinterpret_cast<uint8_t*>(r.Body.data()), n)); !f)
      return rt::fail(rt::wrap(f.error(), "read request body"));
  }
  return r;
}

std::string HttpReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    // Codes not listed here get the generic reason Status.
    default: return "Status";
  }
}

rt::Result<> WriteHttpResponse(rt::Stream& s, const HttpResponse& r, bool keep_alive, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.Status, HttpReason(r.Status));
  for (auto& [k, v] : r.Headers) out += fmt::format("{}: {}\r\n", k, v);
  // Content-Length always reflects the body, even for HEAD, where the body itself is left out.
  out += fmt::format("Content-Length: {}\r\n", r.Body.size());
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head_only) out += r.Body;
  if (auto w = s.write(std::string_view(out)); !w) return rt::fail(w.error());
  return {};
}

// Returns the first pair whose decoded key matches. A key with no '=' yields an empty string, and
// an undecodable value yields nullopt instead of trying later pairs.
std::optional<std::string> FormValue(std::string_view body, std::string_view key) {
  for (auto& pair : rt::split_any(body, "&")) {
    auto eq = pair.find('=');
    auto k = UnescapeForm(std::string_view(pair).substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string::npos) return std::string();
    return UnescapeForm(std::string_view(pair).substr(eq + 1));
  }
  return std::nullopt;
}

void ServeHttp(rt::BufferedStream& bs, Events& events, const std::function<HttpResponse(const HttpRequest&)>& handle,
               const std::function<bool(const std::string& first_line)>& takeover) {
  for (;;) {
    bs.set_read_deadline(rt::Clock::now() + IdleHttp);
    auto line = bs.read_line(MaxHead);
    if (!line) return;  // the client went away (or idled out) between requests
    bs.set_read_deadline(rt::Clock::now() + HeadTimeout);
    // True means the callback took the connection and has finished with it; the head deadline set
    // just above still applies inside it.
    if (takeover && takeover(*line)) return;
    auto req = ReadHttpRequest(bs, *line);
    if (!req) {
      events.Emitf("http bad-request {}", rt::quote(req.error().message()));
      (void)WriteHttpResponse(bs, HttpResponse{400, {}, "bad request\n"}, false);
      return;
    }
    bs.set_read_deadline(std::nullopt);
    auto resp = handle(*req);
    bool keep = req->GetKeepAlive();
    // Serving stops when the write fails or the request did not keep the connection.
    if (!WriteHttpResponse(bs, resp, keep, req->Method == "HEAD") || !keep) return;
  }
}

}  // namespace tools::gatesim
