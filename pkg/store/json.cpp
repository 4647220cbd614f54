/*
 * Writes the store's documents as JSON text by hand and reads parsed nlohmann documents back into
 * FileData. The writers all append to one string: ObjectWriter emits braces, commas and
 * indentation while the caller appends each member's value, WriteProfiles and WriteMap handle the
 * nested list and maps, and AppendQuoted escapes every string. The readers walk a parsed document
 * and match member names through MemberIndex. They report a wrong type with a dotted path such as
 * "profiles[2].fields.x".
 */
#include "pkg/store/json.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "pkg/rt/text.hpp"

namespace store::detail {

namespace {

using Json = nlohmann::ordered_json;

// One code point of UTF-8 as a strict decoder sees it: overlong forms, surrogates and
// values past U+10FFFF are invalid, and an invalid sequence counts one byte.
struct Rune {
  uint32_t Cp;
  size_t Size;  // 0 means invalid
};

// Lead bytes C2..DF start two-byte forms, E0..EF three-byte and F0..F4 four-byte; C0, C1 and
// F5..FF are never valid. The narrower second-byte ranges reject overlong forms after E0 and F0,
// surrogates after ED, and values past U+10FFFF after F4. Example: C3 A9 gives (0x03 << 6) | 0x29
// = U+00E9, size 2.
Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // A byte past the end counts as a bad continuation, so a sequence cut off at the end of the
  // string is invalid.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  unsigned c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {(c & 0x1Fu) << 6 | (b(1) & 0x3Fu), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {0, 0};
    return {(c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0, 0};
    return {(c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu), 4};
  }
  return {0, 0};
}

// Starts a new line indented by two spaces per depth level.
void Newline(std::string& o, int depth) {
  o += '\n';
  o.append(static_cast<size_t>(depth) * 2, ' ');
}

// Writes {"k": "v", ...} with sorted keys (std::map order is byte order).
void WriteMap(std::string& o, const core::Map& m, int depth) {
  // An empty map prints as "{}" with no line break inside.
  if (m.empty()) {
    o += "{}";
    return;
  }
  o += '{';
  bool first = true;
  for (auto& [k, v] : m) {
    if (!first) o += ',';
    first = false;
    Newline(o, depth + 1);
    AppendQuoted(o, k);
    o += ": ";
    AppendQuoted(o, v);
  }
  Newline(o, depth);
  o += '}';
}

// Members of one object; each entry writes its own "key": value text.
class ObjectWriter {
 public:
  // The constructor opens the object at once. The caller calls Member for each member, appends
  // that member's whole value to the returned string before the next Member, and ends with one
  // Close. n_ counts members, so only the first skips its comma and an object with no members
  // closes as "{}".
  ObjectWriter(std::string& o, int depth) : o_(o), depth_(depth) { o_ += '{'; }
  std::string& Member(std::string_view key) {
    if (n_++) o_ += ',';
    Newline(o_, depth_ + 1);
    AppendQuoted(o_, key);
    o_ += ": ";
    return o_;
  }
  void Close() {
    if (n_) Newline(o_, depth_);
    o_ += '}';
  }

 private:
  std::string& o_;
  int depth_;
  int n_ = 0;
};

void WriteProfile(std::string& o, const Profile& p, int depth) {
  ObjectWriter w(o, depth);
  // The five string members are always written, even when empty; fields is written only when
  // non-empty and remember only when true. Nested values take depth + 1 so they indent under this
  // profile.
  AppendQuoted(w.Member("id"), p.ID);
  AppendQuoted(w.Member("provider"), p.Provider);
  AppendQuoted(w.Member("name"), p.Name);
  AppendQuoted(w.Member("gateway"), p.Gateway);
  AppendQuoted(w.Member("account"), p.Account);
  if (!p.Fields.empty()) WriteMap(w.Member("fields"), p.Fields, depth + 1);
  if (p.Remember) w.Member("remember") += "true";
  w.Close();
}

void WriteProfiles(std::string& o, const std::vector<Profile>& ps, bool null, int depth) {
  // The null flag wins over the list, so a list that was never filled writes as null and an
  // emptied one as [].
  if (null) {
    o += "null";
    return;
  }
  if (ps.empty()) {
    o += "[]";
    return;
  }
  o += '[';
  for (size_t i = 0; i < ps.size(); i++) {
    if (i) o += ',';
    Newline(o, depth + 1);
    WriteProfile(o, ps[i], depth + 1);
  }
  Newline(o, depth);
  o += ']';
}

// ---- reading ----

const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    // Any other type, such as binary, is reported as "value".
    default: return "value";
  }
}

rt::Error Mismatch(const Json& v, std::string_view path, std::string_view want) {
  return rt::errorf("{}: want {}, found {}", path, want, KindOf(v));
}

// Index of the member `key` among `names`: the exact name first, then any capitalisation.
template <size_t N>
int MemberIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  // Example: "Gateway" has no exact match and folds to "gateway". A key that matches no name gives
  // -1, and the callers ignore it.
  for (size_t i = 0; i < N; i++)
    if (names[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < N; i++)
    if (rt::equal_fold(names[i], key)) return static_cast<int>(i);
  return -1;
}

rt::Error ReadString(const Json& v, std::string& out, std::string_view path) {
  // Null leaves out unchanged, which is how Decode gives null members their zero value.
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(v, path, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

rt::Error ReadBool(const Json& v, bool& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Mismatch(v, path, "bool");
  out = v.get<bool>();
  return {};
}

rt::Error ReadInt(const Json& v, int64_t& out, std::string_view path) {
  if (v.is_null()) return {};
  // A non-negative integer comes back unsigned. One above the int64 maximum, such as
  // 9223372036854775808, is refused rather than wrapped. A number with a fraction or an exponent
  // is refused even when it is whole, such as 3.0.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return rt::errorf("{}: number {} out of range", path, u);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_float()) return rt::errorf("{}: number {} is not an integer", path, v.dump());
  return Mismatch(v, path, "integer");
}

// Later members add to (or overwrite in) a map read earlier; null drops it.
rt::Error ReadMap(const Json& v, core::Map& out, std::string_view path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return Mismatch(v, path, "object");
  // Entries go into the existing map, so keys missing from this object are kept. A null value is
  // stored as the empty string.
  for (auto& [k, val] : v.items()) {
    std::string s;
    if (auto err = ReadString(val, s, fmt::format("{}.{}", path, k))) return err;
    out[k] = std::move(s);
  }
  return {};
}

rt::Error ReadProfile(const Json& v, Profile& p, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Mismatch(v, path, "object");
  static constexpr std::array<std::string_view, 7> Names{"id", "provider", "name", "gateway", "account", "fields", "remember"};
  for (auto& [k, val] : v.items()) {
    // Each member's error names its own path, for example "profiles[0].name".
    auto sub = fmt::format("{}.{}", path, k);
    rt::Error err;
    switch (MemberIndex(k, Names)) {
      case 0: err = ReadString(val, p.ID, sub); break;
      case 1: err = ReadString(val, p.Provider, sub); break;
      case 2: err = ReadString(val, p.Name, sub); break;
      case 3: err = ReadString(val, p.Gateway, sub); break;
      case 4: err = ReadString(val, p.Account, sub); break;
      case 5: err = ReadMap(val, p.Fields, sub); break;
      case 6: err = ReadBool(val, p.Remember, sub); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

rt::Error ReadProfiles(const Json& v, FileData& d) {
  if (v.is_null()) {
    d.Profiles.clear();
    d.ProfilesNull = true;
    return {};
  }
  if (!v.is_array()) return Mismatch(v, "profiles", "array");
  // Profiles are gathered in a local vector and moved into d only when every element has been
  // read, so an error leaves d's list as it was.
  std::vector<Profile> ps;
  ps.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    Profile p;
    if (auto err = ReadProfile(v[i], p, fmt::format("profiles[{}]", i))) return err;
    ps.push_back(std::move(p));
  }
  d.Profiles = std::move(ps);
  // A present array, even an empty one, marks the list as given, so it writes back as [].
  d.ProfilesNull = false;
  return {};
}

}  // namespace

void AppendQuoted(std::string& o, std::string_view s) {
  static constexpr char Hex[] = "0123456789abcdef";
  o += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        case '\b': o += "\\b"; break;
        case '\f': o += "\\f"; break;
        case '<':
        case '>':
        case '&':
          // Keeps the text safe to paste into HTML, as the files always were.
          o += "\\u00";
          o += Hex[c >> 4];
          o += Hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            o += "\\u00";
            o += Hex[c >> 4];
            o += Hex[c & 0xF];
          } else {
            o += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    auto r = DecodeRune(s.substr(i));
    if (r.Size == 0) {
      o += "\\ufffd";
      i++;
      continue;
    }
    if (r.Cp == 0x2028 || r.Cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript.
      o += r.Cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      o.append(s.substr(i, r.Size));
    }
    i += r.Size;
  }
  o += '"';
}

// version is left out when it is zero, and last and settings when they are empty. profiles is
// always written, as null, [] or the list.
std::string EncodeFile(const FileData& d) {
  std::string o;
  ObjectWriter w(o, 0);
  if (d.Version != 0) w.Member("version") += std::to_string(d.Version);
  WriteProfiles(w.Member("profiles"), d.Profiles, d.ProfilesNull, 1);
  if (!d.Last.empty()) AppendQuoted(w.Member("last"), d.Last);
  if (!d.Settings.empty()) WriteMap(w.Member("settings"), d.Settings, 1);
  w.Close();
  return o;
}

std::string EncodeExport(const std::vector<Profile>& profiles) {
  std::string o;
  ObjectWriter w(o, 0);
  w.Member("version") += std::to_string(CurrentVersion);
  WriteProfiles(w.Member("profiles"), profiles, false, 1);
  w.Close();
  return o;
}

// Members are applied in document order, so when "last" and "Last" both appear, the later one
// wins. For profiles a later key replaces the list; for settings it adds to the map.
rt::Error Decode(const Json& j, FileData& d, bool export_only) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Mismatch(j, "document", "object");
  static constexpr std::array<std::string_view, 4> Names{"version", "profiles", "last", "settings"};
  for (auto& [k, val] : j.items()) {
    int idx = MemberIndex(k, Names);
    // Only last and settings are dropped here; unknown keys reach the default case and are ignored
    // there.
    if (export_only && idx > 1) continue;
    rt::Error err;
    switch (idx) {
      case 0: err = ReadInt(val, d.Version, "version"); break;
      case 1: err = ReadProfiles(val, d); break;
      case 2: err = ReadString(val, d.Last, "last"); break;
      case 3: err = ReadMap(val, d.Settings, "settings"); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

}  // namespace store::detail
