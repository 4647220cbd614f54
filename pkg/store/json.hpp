#pragma once
// The JSON text of profiles.json and of an export, byte for byte as earlier versions wrote
// it, and the typed reading of both.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/rt/error.hpp"
#include "pkg/store/store.hpp"

namespace store::detail {

// A JSON string literal: <, > and & as \u003c \u003e \u0026, U+2028/U+2029 escaped, other
// non-ASCII text as UTF-8, each invalid UTF-8 byte as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// profiles.json: two-space indent, no trailing newline.
std::string EncodeFile(const FileData& d);
// An export: version 3 and the profiles, two-space indent, no trailing newline.
std::string EncodeExport(const std::vector<Profile>& profiles);

// Reads a decoded document into `d`, which starts as a fresh FileData. Members are matched
// by name, case-insensitively when no exact match exists; unknown members are ignored;
// null leaves a member at its zero value. With `export_only` only "version" and "profiles"
// are read (the members an export has). A member of the wrong type is an error.
rt::Error Decode(const nlohmann::ordered_json& j, FileData& d, bool export_only);

}  // namespace store::detail
