#pragma once
// Text forms the program's messages share: quoted strings, durations and lists as the
// messages print them ("%q", "1m0s", "[a b]").
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"

namespace rt {

// Double-quoted with backslash escapes; valid UTF-8 printable characters stay as they are.
std::string quote(std::string_view s);
// The same escapes without the quotes: a peer's text made safe for one log line or a label
// (no line breaks, terminal controls, direction overrides or invalid bytes of its own).
std::string printable_text(std::string_view s);
// 1h2m3s, 1m0s, 30s, 1.5s, 500ms, 0s.
std::string duration_text(std::chrono::nanoseconds d);
// [a b c]
std::string list_text(const std::vector<std::string>& items);

std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
// Equal when compared with ASCII letters folded to one case, as header names and JSON keys
// are matched; other bytes must match exactly (no locale is consulted).
bool equal_fold(std::string_view a, std::string_view b);
bool has_prefix(std::string_view s, std::string_view p);
bool has_suffix(std::string_view s, std::string_view p);
// Splits at every char of `seps`, dropping empty pieces.
std::vector<std::string> split_any(std::string_view s, std::string_view seps);
// Decodes the UTF-8 sequence at s[i] into cp; returns its length, or 0 when it is not
// valid UTF-8 (overlong forms and surrogates included).
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp);
// True when the whole text is valid UTF-8.
bool valid_utf8(std::string_view s);
// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// Pads on the right with spaces to `width` code points; never cuts.
std::string pad_right(std::string_view s, size_t width);

// Standard Base64 (RFC 4648, "+" and "/", with "=" padding).
std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// GB18030 text (which covers GBK and GB2312) as UTF-8, through the C library's iconv.
// Bytes that are no GB18030 text fail with "not valid GB18030 text at byte N" (the
// offset into `text`); a sequence cut off at the end fails the same way.
Result<std::string> decode_gb18030(std::string_view text);

}  // namespace rt
