#include "vone/tunnel/skip_http.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/text.hpp"

namespace vone::tunnel {

namespace {

// Content-Length as the head states it; every such line is read into one counter, and a
// line whose value does not start with a digit leaves it as it was.
int64_t ContentLength(std::string_view head) {
  int64_t n = 0;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    constexpr std::string_view key = "content-length:";
    if (line.size() < key.size() || !rt::equal_fold(line.substr(0, key.size()), key)) continue;
    std::string rest = rt::trim(line.substr(key.size()));
    size_t i = 0;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
    if (i == rest.size() || rest[i] < '0' || rest[i] > '9') continue;
    int64_t v = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++)
      // A number this large cannot be honest; it still only costs reading until the stream ends.
      v = std::min<int64_t>(v * 10 + (rest[i] - '0'), INT64_MAX / 16);
    n = negative ? -v : v;
  }
  return n;
}

}  // namespace

rt::Result<> SkipHTTP(rt::Stream& r, std::span<const uint8_t> head) {
  std::string buf(head.begin(), head.end());
  // One byte at a time: whatever follows the blank line is the next frame and must stay in
  // the stream. This only runs on the rare stray response.
  // Only the newest bytes can complete the blank line: looking at the tail keeps a long
  // head linear.
  bool ended = buf.find("\r\n\r\n") != std::string::npos;
  while (!ended) {
    if (buf.size() > MaxHTTPHead) return rt::fail(rt::Error("tunnel: HTTP response header too large"));
    uint8_t b;
    if (auto n = rt::read_full(r, rt::Bytes(&b, 1)); !n) return rt::fail(n.error());
    buf.push_back(static_cast<char>(b));
    ended = std::string_view(buf).ends_with("\r\n\r\n");
  }
  int64_t left = ContentLength(buf);
  uint8_t sink[4096];
  while (left > 0) {
    auto n = r.read(rt::Bytes(sink, static_cast<size_t>(std::min<int64_t>(left, sizeof sink))));
    if (!n) return rt::fail(n.error());
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

rt::Result<size_t> HTTPResponseLength(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (text.size() > MaxHTTPHead) return rt::fail(rt::Error("tunnel: HTTP response header too large"));
    return size_t{0};
  }
  const size_t head = end + 4;
  const int64_t body = std::max<int64_t>(ContentLength(text.substr(0, head)), 0);
  if (body > static_cast<int64_t>(MaxHTTPHead))
    return rt::fail(rt::errorf("tunnel: stray HTTP response body too large ({} bytes)", body));
  const size_t whole = head + static_cast<size_t>(body);
  return bytes.size() < whole ? size_t{0} : whole;
}

}  // namespace vone::tunnel
