#pragma once
// Where the quillgate program comes from: a given path, where this program keeps its companions
// (beside it, or its installed private directory), the search path, or the copy this program
// carries, written out to the user's cache directory.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"
#include "pkg/rt/process.hpp"

namespace vone::tunnel {

// File names tried where the program keeps its companions and on the search path, in this order.
inline constexpr std::string_view HelperNames[] = {"quillgate.exe", "quillgate"};

// Whether FindHelper can come up with a program: a given path must exist; without one the
// carried copy always can.
bool HelperAvailable(std::string_view helper_path);

// The program to start, opened and checked (rt::ProgramFile): a given path, else the first
// found next to this program or on the search path, else the carried copy. A program that
// is not trusted is an error, not a reason to look further.
using Program = std::shared_ptr<const rt::ProgramFile>;
rt::Result<Program> FindHelper(std::string_view helper_path);

// Writes the carried copy to <cache>/dadurozire/quillgate unless that file already holds it,
// and returns its path.
rt::Result<std::string> ExtractEmbeddedHelper();
// The same for any image; an empty one means this build carries none.
rt::Result<std::string> ExtractHelper(std::span<const uint8_t> image);

// Leaves the file alone when it already holds `data`; otherwise writes it beside it and
// renames it over, so a program running from the old file keeps running.
rt::Error WriteFileIfChanged(const std::string& path, std::span<const uint8_t> data);

}  // namespace vone::tunnel
