#pragma once
// The user's saved profiles, the last-used profile and the application settings, kept in
// one JSON file ("profiles.json") in the configuration directory.
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/rt/error.hpp"

namespace store {

// A saved profile: the provider's view of it plus whether its password sits in the keyring.
struct Profile {
  std::string ID;
  std::string Provider;
  std::string Name;
  std::string Gateway;
  std::string Account;
  core::Map Fields;
  bool Remember = false;

  // The provider's view (the remember flag is the store's business only).
  core::Profile Core() const;

  bool operator==(const Profile&) const = default;
};

// The configuration directory: $TARNWICK_CONFIG_DIR, a portable directory, the working
// directory of a development build, or the user's configuration directory + "tarnwick".
std::string Dir();
// Directory of the running executable; empty when it cannot be determined.
std::string ExeDir();
// True when the executable lives in one of this project's scratch build trees.
bool DevMode();

// Marks a scratch build tree in the executable's path. The project's throw-away trees are
// all named build-<purpose> (build-test, build-dev, one per developer task); a program
// started from one of them was just built there, so its state belongs in the working
// directory, not in the user's real configuration. The release tree "build/" and installed
// copies do not match.
inline constexpr std::string_view DevModeFragment = "/build-";

// The current format version of profiles.json.
inline constexpr int CurrentVersion = 3;

class Store;

// OpenAt(Dir() + "/profiles.json").
rt::Result<std::unique_ptr<Store>> Open();
// Loads (and, for older formats, migrates and rewrites) the file at `path`. A missing file
// gives an empty store and writes nothing; an unreadable or undecodable file is an error
// and is left exactly as it was.
rt::Result<std::unique_ptr<Store>> OpenAt(const std::string& path);

namespace detail {
struct FileData {
  int64_t Version = 0;
  // The list was never given a profile: written as null rather than [].
  bool ProfilesNull = true;
  std::vector<Profile> Profiles;
  std::string Last;
  core::Map Settings;
};
}  // namespace detail

// Every method holds the store's mutex for its whole duration, the file write included.
// Writes replace the file atomically (a temporary file in the same directory, renamed over
// it), so a crash or another instance writing at the same time never leaves a torn file;
// between two instances the last write wins.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  std::vector<Profile> Profiles() const;
  std::string Last() const;
  std::string Setting(std::string_view key) const;
  bool HasSetting(std::string_view key) const;
  rt::Error SetSetting(std::string_view key, std::string_view value);

  // Returns the profile as saved (with its identifier). When the write fails the change
  // stays in memory, and Last() names the profile it saved.
  rt::Result<Profile> Save(Profile p);
  rt::Error SetLast(std::string_view id);
  // An unknown id is not an error.
  rt::Error Delete(std::string_view id);

  // Writes {"version": 3, "profiles": [...]} as indented JSON and a newline.
  rt::Error Export(std::ostream& out) const;
  // Takes the profiles of an export (or of a profiles.json) read from `in` and returns how
  // many it took; undecodable input changes nothing. When the write fails the profiles
  // taken stay in memory.
  rt::Result<int> Import(std::istream& in);

 private:
  friend rt::Result<std::unique_ptr<Store>> OpenAt(const std::string& path);
  explicit Store(std::string path);
  rt::Error Load();
  rt::Error Flush();

  std::string path_;
  mutable std::mutex mu_;
  detail::FileData data_;
};

// "p-<Unix time in ns>"; strictly increasing within the process, so two calls in one
// clock tick still give distinct identifiers.
std::string NewId();

}  // namespace store
