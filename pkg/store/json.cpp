#include "pkg/store/json.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "pkg/rt/text.hpp"

namespace store::detail {

namespace {

using json = nlohmann::ordered_json;

// One code point of UTF-8 as a strict decoder sees it: overlong forms, surrogates and
// values past U+10FFFF are invalid, and an invalid sequence counts one byte.
struct Rune {
  uint32_t cp;
  size_t size;  // 0 means invalid
};

Rune decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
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

void newline(std::string& o, int depth) {
  o += '\n';
  o.append(static_cast<size_t>(depth) * 2, ' ');
}

// Writes {"k": "v", ...} with sorted keys (std::map order is byte order).
void writeMap(std::string& o, const core::Map& m, int depth) {
  if (m.empty()) {
    o += "{}";
    return;
  }
  o += '{';
  bool first = true;
  for (auto& [k, v] : m) {
    if (!first) o += ',';
    first = false;
    newline(o, depth + 1);
    appendQuoted(o, k);
    o += ": ";
    appendQuoted(o, v);
  }
  newline(o, depth);
  o += '}';
}

// Members of one object; each entry writes its own "key": value text.
class ObjectWriter {
 public:
  ObjectWriter(std::string& o, int depth) : o_(o), depth_(depth) { o_ += '{'; }
  std::string& member(std::string_view key) {
    if (n_++) o_ += ',';
    newline(o_, depth_ + 1);
    appendQuoted(o_, key);
    o_ += ": ";
    return o_;
  }
  void close() {
    if (n_) newline(o_, depth_);
    o_ += '}';
  }

 private:
  std::string& o_;
  int depth_;
  int n_ = 0;
};

void writeProfile(std::string& o, const Profile& p, int depth) {
  ObjectWriter w(o, depth);
  appendQuoted(w.member("id"), p.ID);
  appendQuoted(w.member("provider"), p.Provider);
  appendQuoted(w.member("name"), p.Name);
  appendQuoted(w.member("gateway"), p.Gateway);
  appendQuoted(w.member("account"), p.Account);
  if (!p.Fields.empty()) writeMap(w.member("fields"), p.Fields, depth + 1);
  if (p.Remember) w.member("remember") += "true";
  w.close();
}

void writeProfiles(std::string& o, const std::vector<Profile>& ps, bool null, int depth) {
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
    newline(o, depth + 1);
    writeProfile(o, ps[i], depth + 1);
  }
  newline(o, depth);
  o += ']';
}

// ---- reading ----

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

rt::Error mismatch(const json& v, std::string_view path, std::string_view want) {
  return rt::errorf("{}: want {}, found {}", path, want, kindOf(v));
}

// Index of the member `key` among `names`: the exact name first, then any capitalisation.
template <size_t N>
int memberIndex(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; i++)
    if (names[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < N; i++)
    if (rt::equal_fold(names[i], key)) return static_cast<int>(i);
  return -1;
}

rt::Error readString(const json& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return mismatch(v, path, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

rt::Error readBool(const json& v, bool& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return mismatch(v, path, "bool");
  out = v.get<bool>();
  return {};
}

rt::Error readInt(const json& v, int64_t& out, std::string_view path) {
  if (v.is_null()) return {};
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
  return mismatch(v, path, "integer");
}

// Later members add to (or overwrite in) a map read earlier; null drops it.
rt::Error readMap(const json& v, core::Map& out, std::string_view path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return mismatch(v, path, "object");
  for (auto& [k, val] : v.items()) {
    std::string s;
    if (auto err = readString(val, s, fmt::format("{}.{}", path, k))) return err;
    out[k] = std::move(s);
  }
  return {};
}

rt::Error readProfile(const json& v, Profile& p, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mismatch(v, path, "object");
  static constexpr std::array<std::string_view, 7> names{"id", "provider", "name", "gateway", "account", "fields", "remember"};
  for (auto& [k, val] : v.items()) {
    auto sub = fmt::format("{}.{}", path, k);
    rt::Error err;
    switch (memberIndex(k, names)) {
      case 0: err = readString(val, p.ID, sub); break;
      case 1: err = readString(val, p.Provider, sub); break;
      case 2: err = readString(val, p.Name, sub); break;
      case 3: err = readString(val, p.Gateway, sub); break;
      case 4: err = readString(val, p.Account, sub); break;
      case 5: err = readMap(val, p.Fields, sub); break;
      case 6: err = readBool(val, p.Remember, sub); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

rt::Error readProfiles(const json& v, FileData& d) {
  if (v.is_null()) {
    d.profiles.clear();
    d.profilesNull = true;
    return {};
  }
  if (!v.is_array()) return mismatch(v, "profiles", "array");
  std::vector<Profile> ps;
  ps.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    Profile p;
    if (auto err = readProfile(v[i], p, fmt::format("profiles[{}]", i))) return err;
    ps.push_back(std::move(p));
  }
  d.profiles = std::move(ps);
  d.profilesNull = false;
  return {};
}

}  // namespace

void appendQuoted(std::string& o, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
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
          o += hex[c >> 4];
          o += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 0xF];
          } else {
            o += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    auto r = decodeRune(s.substr(i));
    if (r.size == 0) {
      o += "\\ufffd";
      i++;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript.
      o += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      o.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  o += '"';
}

std::string encodeFile(const FileData& d) {
  std::string o;
  ObjectWriter w(o, 0);
  if (d.version != 0) w.member("version") += std::to_string(d.version);
  writeProfiles(w.member("profiles"), d.profiles, d.profilesNull, 1);
  if (!d.last.empty()) appendQuoted(w.member("last"), d.last);
  if (!d.settings.empty()) writeMap(w.member("settings"), d.settings, 1);
  w.close();
  return o;
}

std::string encodeExport(const std::vector<Profile>& profiles) {
  std::string o;
  ObjectWriter w(o, 0);
  w.member("version") += std::to_string(CurrentVersion);
  writeProfiles(w.member("profiles"), profiles, false, 1);
  w.close();
  return o;
}

rt::Error decode(const json& j, FileData& d, bool exportOnly) {
  if (j.is_null()) return {};
  if (!j.is_object()) return mismatch(j, "document", "object");
  static constexpr std::array<std::string_view, 4> names{"version", "profiles", "last", "settings"};
  for (auto& [k, val] : j.items()) {
    int idx = memberIndex(k, names);
    if (exportOnly && idx > 1) continue;
    rt::Error err;
    switch (idx) {
      case 0: err = readInt(val, d.version, "version"); break;
      case 1: err = readProfiles(val, d); break;
      case 2: err = readString(val, d.last, "last"); break;
      case 3: err = readMap(val, d.settings, "settings"); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

}  // namespace store::detail
