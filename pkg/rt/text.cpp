/*
 * Text helpers for messages and output. A strict UTF-8 decoder, which rejects overlong forms,
 * surrogates and values past U+10FFFF, drives escaping (quote, printable_text), validation and
 * length counting. Alongside it are duration and list formatting, ASCII case and whitespace
 * helpers, splitting, padding, base64 encoding and GB18030 decoding through iconv.
 */
#include "pkg/rt/text.hpp"

#include <iconv.h>

#include <cerrno>

#include <fmt/format.h>

#include <cctype>
#include <cstdint>

namespace rt {

namespace {

// Rejects C0 and C1 controls, DEL, soft hyphen, the byte order mark, line and paragraph separators
// and zero-width marks, so append_escaped escapes them.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029) || (cp >= 0x200B && cp <= 0x200F)) return false;
  // Direction overrides and isolates: they reorder what follows them on screen.
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return false;
  return true;
}

// s with backslash escapes for what does not print, invalid UTF-8 as \xNN; inside quotes
// the quote mark too.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    // n == 0 means the byte at i starts no valid sequence: only that one byte is escaped, and
    // decoding resumes at the next byte, so a bad byte never swallows the ones after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (cp) {
      case '"':
        // Outside quotes a quote mark needs no escape, so printable_text leaves it as it is.
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp))
          out.append(s.substr(i, n));
        else if (cp < 0x80)
          out += fmt::format("\\x{:02x}", cp);
        else if (cp < 0x10000)
          out += fmt::format("\\u{:04x}", cp);
        else
          out += fmt::format("\\U{:08x}", cp);
    }
    i += n;
  }
}

}  // namespace

size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end, such as 0xE2 as the last byte, is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point for each length: 0xC0 0xAF decodes to 0x2F, below the two-byte minimum
  // 0x80, so it is rejected as overlong.
  static const uint32_t Min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < Min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string printable_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Negates without overflow: for the most negative int64, -(ns + 1) still fits, and adding 1 in
  // unsigned gives 2^63.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t r = v % unit;
    if (r) {
      // Adding unit first keeps leading zeros. For v=1500 and unit=1000, r=500 gives "1500", then
      // "500", then "5", so the result is "1.5"; r=5 gives "005" and "1.005".
      std::string f = std::to_string(unit + r).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  // From one second up, whole hours and minutes are split off, and minutes print whenever hours
  // do: 3600.5s gives "1h0m0.5s" and 90s gives "1m30s".
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1000000000) + "s";
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Strips only the six ASCII white space bytes at both ends; the UTF-8 bytes of other spaces stay.
std::string trim(std::string_view s) {
  // Unicode white space that can appear in typed text is mostly ASCII; also drop NBSP-free forms.
  size_t b = 0, e = s.size();
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && ws(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && ws(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// substr clamps at the end of s, so a prefix longer than s simply compares unequal.
bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool has_suffix(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Runs of separators and separators at either end give no empty pieces: ",a,,b" split on "," gives
// a and b.
std::vector<std::string> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(seps, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each invalid byte counts as one character, so the result never exceeds s.size().
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    uint32_t cp;
    size_t k = decode_utf8(s, i, cp);
    i += k ? k : 1;
  }
  return n;
}

// Pads by counted code points; a string already at or past width comes back unchanged.
std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = utf8_length(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes packs into 24 bits and gives four 6-bit alphabet indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two leftover bytes give two or three characters plus '=' padding: "M" gives "TQ==" and
  // "Ma" gives "TWE=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | (rest == 2 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> decode_gb18030(std::string_view text) {
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return fail(sys_error("iconv GB18030", errno));
  struct Close {
    iconv_t cd;
    ~Close() { ::iconv_close(cd); }
  } close{cd};
  std::string out;
  // Four UTF-8 bytes per GB18030 character at most, and a character takes at least one byte.
  out.resize(text.size() * 4);
  // iconv takes a non-const char** but only reads the input through it.
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* o = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (::iconv(cd, &in, &in_left, &o, &out_left) != static_cast<size_t>(-1)) continue;
    if (errno == EINTR) continue;
    // EILSEQ (no GB18030 sequence) and EINVAL (a sequence cut short) alike; E2BIG cannot
    // happen with the room reserved above.
    return fail(errorf("not valid GB18030 text at byte {}", text.size() - in_left));
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace rt
