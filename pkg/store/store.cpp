/*
 * Keeps the profiles file in memory behind one mutex and writes the whole file back after every
 * change. OpenAt builds a Store, and Load reads, decodes and migrates the file. Each mutating
 * method changes data_ under mu_ and then calls Flush while still holding it. Import parses and
 * decodes its input before taking the lock, then merges the profiles by identifier or name.
 */
#include "pkg/store/store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/rt/text.hpp"
#include "pkg/store/dir.hpp"
#include "pkg/rt/file.hpp"
#include "pkg/store/json.hpp"

namespace store {

namespace {

using detail::FileData;

// nlohmann prefixes every message with its own exception id; the position and the reason
// are what a person needs.
std::string JsonReason(const nlohmann::json::exception& e) {
  std::string_view w = e.what();
  if (w.starts_with("[json.exception.")) {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Older files named the TUN interface; the mode is what the providers read now.
void ConvertTunMode(std::vector<Profile>& ps) {
  for (auto& p : ps) {
    auto name = p.Fields.find("tun_name");
    if (name == p.Fields.end()) continue;
    // An existing tun_mode is kept. Otherwise a blank interface name gives "auto" and any other
    // gives "tun", and tun_name is removed either way.
    if (!p.Fields.contains("tun_mode")) p.Fields["tun_mode"] = rt::trim(name->second).empty() ? "auto" : "tun";
    p.Fields.erase("tun_name");
  }
}

// "p-" alone is not a current identifier.
bool CurrentId(const std::string& id) { return id.size() > 2 && id.starts_with("p-"); }

// Gives every profile whose identifier is not of the "p-" form a fresh one, and keeps
// "last" pointing at the same profile.
void MigrateIDs(FileData& d) {
  std::set<std::string> used;
  // Every existing identifier, current or not, is reserved, so a fresh one never equals one still
  // in the file.
  for (auto& p : d.Profiles)
    if (!p.ID.empty()) used.insert(p.ID);
  std::map<std::string, std::string> renamed;
  for (auto& p : d.Profiles) {
    if (CurrentId(p.ID)) continue;
    std::string id;
    do id = NewId();
    while (used.contains(id));
    used.insert(id);
    // When old identifiers repeat, only the first rename is recorded, so last follows the first
    // profile that carried the identifier.
    if (!p.ID.empty()) renamed.emplace(p.ID, id);
    p.ID = id;
  }
  if (auto it = renamed.find(d.Last); it != renamed.end()) d.Last = it->second;
}

Profile* FindId(std::vector<Profile>& ps, std::string_view id) {
  auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& p) { return p.ID == id; });
  // The pointer stays valid only until the vector grows, and callers use it before any push_back.
  return it == ps.end() ? nullptr : &*it;
}

std::string IdOfName(const std::vector<Profile>& ps, std::string_view name) {
  for (auto& p : ps)
    if (p.Name == name) return p.ID;
  return "";
}

}  // namespace

core::Profile Profile::Core() const { return core::Profile{ID, Provider, Name, Gateway, Account, Fields}; }

std::string NewId() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  int64_t next;
  // Takes the clock value unless it has not passed the last one issued: with last at 100 and the
  // clock at 100, next is 101. The compare-exchange reloads prev and retries when another thread
  // issued an identifier in between.
  do next = std::max(now, prev + 1);
  while (!last.compare_exchange_weak(prev, next));
  return fmt::format("p-{}", next);
}

rt::Result<std::unique_ptr<Store>> Open() { return OpenAt(detail::JoinPath(Dir(), "profiles.json")); }

rt::Result<std::unique_ptr<Store>> OpenAt(const std::string& path) {
  // new is used because the constructor is private and only OpenAt, as a friend, can call it.
  std::unique_ptr<Store> s(new Store(path));
  if (auto err = s->Load()) return rt::fail(err);
  return s;
}

// A store for a missing file therefore writes the current version at its first change.
Store::Store(std::string path) : path_(std::move(path)) { data_.Version = CurrentVersion; }

rt::Error Store::Load() {
  std::lock_guard lk(mu_);
  auto r = rt::read_file(path_);
  if (!r) return rt::wrap(r.error(), "store");
  // With no file, the constructor's defaults stand and nothing is written.
  if (!*r) return {};
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(**r);
  } catch (const nlohmann::json::exception& e) {
    return rt::errorf("store: decode {}: {}", path_, JsonReason(e));
  }
  FileData d;
  if (auto err = detail::Decode(j, d, false)) return rt::wrap(err, "store: decode {}", path_);
  if (d.Version > 2) {
    // Files of a newer version are read as far as this version understands them and are
    // written back as version 3 at the next change; a current file is not rewritten now.
    d.Version = CurrentVersion;
    data_ = std::move(d);
    return {};
  }
  // Version 2 files skip the tun conversion but still get identifier migration and a rewrite. A
  // failed rewrite fails the open.
  if (d.Version < 2) ConvertTunMode(d.Profiles);
  MigrateIDs(d);
  d.Version = CurrentVersion;
  data_ = std::move(d);
  return Flush();
}

// Callers already hold mu_, and locking it here would deadlock because std::mutex is not
// recursive.
rt::Error Store::Flush() {
  if (auto err = rt::write_file_atomic(path_, detail::EncodeFile(data_))) return rt::wrap(err, "store");
  return {};
}

std::vector<Profile> Store::Profiles() const {
  std::lock_guard lk(mu_);
  return data_.Profiles;
}

std::string Store::Last() const {
  std::lock_guard lk(mu_);
  return data_.Last;
}

std::string Store::Setting(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = data_.Settings.find(std::string(key));
  return it == data_.Settings.end() ? "" : it->second;
}

bool Store::HasSetting(std::string_view key) const {
  std::lock_guard lk(mu_);
  return data_.Settings.contains(std::string(key));
}

rt::Error Store::SetSetting(std::string_view key, std::string_view value) {
  std::lock_guard lk(mu_);
  data_.Settings[std::string(key)] = std::string(value);
  return Flush();
}

rt::Result<Profile> Store::Save(Profile p) {
  std::lock_guard lk(mu_);
  // A profile without an identifier takes the identifier of the first stored profile with the same
  // name, so saving by name replaces that profile. When no name matches, or the profile has no
  // name, it gets a fresh identifier.
  if (p.ID.empty() && !p.Name.empty()) p.ID = IdOfName(data_.Profiles, p.Name);
  if (p.ID.empty()) p.ID = NewId();
  if (auto* stored = FindId(data_.Profiles, p.ID))
    *stored = p;
  else
    data_.Profiles.push_back(p);
  data_.ProfilesNull = false;
  data_.Last = p.ID;
  if (auto err = Flush()) return rt::fail(err);
  return p;
}

rt::Error Store::SetLast(std::string_view id) {
  std::lock_guard lk(mu_);
  data_.Last = std::string(id);
  return Flush();
}

rt::Error Store::Delete(std::string_view id) {
  std::lock_guard lk(mu_);
  std::erase_if(data_.Profiles, [&](const Profile& p) { return p.ID == id; });
  if (data_.Last == id) data_.Last.clear();
  return Flush();
}

rt::Error Store::Export(std::ostream& out) const {
  std::lock_guard lk(mu_);
  auto text = detail::EncodeExport(data_.Profiles);
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return rt::Error("store: export: write failed");
  return {};
}

rt::Result<int> Store::Import(std::istream& in) {
  // Parsing and decoding happen before the lock is taken, so a slow input stream does not hold up
  // other callers, and bad input changes nothing.
  nlohmann::ordered_json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return rt::fail(rt::errorf("store: import: {}", JsonReason(e)));
  }
  FileData imported;
  if (auto err = detail::Decode(j, imported, true)) return rt::fail(rt::wrap(err, "store: import"));
  ConvertTunMode(imported.Profiles);

  std::lock_guard lk(mu_);
  data_.Version = CurrentVersion;
  int n = 0;
  for (auto& p : imported.Profiles) {
    // Entries with no name, gateway or account are skipped and not counted.
    if (p.Name.empty() && p.Gateway.empty() && p.Account.empty()) continue;
    if (p.ID.empty() && !p.Name.empty()) p.ID = IdOfName(data_.Profiles, p.Name);
    // The suffix n keeps identifiers apart within one import, such as "p-<ns>-2" for the third
    // profile taken. A later profile with the same name and no identifier finds the one taken
    // earlier in this import and replaces it.
    if (p.ID.empty()) p.ID = fmt::format("{}-{}", NewId(), n);
    if (auto* stored = FindId(data_.Profiles, p.ID))
      *stored = std::move(p);
    else
      data_.Profiles.push_back(std::move(p));
    data_.ProfilesNull = false;
    n++;
  }
  // The file is written even when nothing was taken.
  if (auto err = Flush()) return rt::fail(err);
  return n;
}

}  // namespace store
