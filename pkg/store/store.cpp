#include "pkg/store/store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/rt/text.hpp"
#include "pkg/store/dir.hpp"
#include "pkg/store/file.hpp"
#include "pkg/store/json.hpp"

namespace store {

namespace {

using detail::FileData;

// nlohmann prefixes every message with its own exception id; the position and the reason
// are what a person needs.
std::string jsonReason(const nlohmann::json::exception& e) {
  std::string_view w = e.what();
  if (w.starts_with("[json.exception.")) {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// Older files named the TUN interface; the mode is what the providers read now.
void convertTunMode(std::vector<Profile>& ps) {
  for (auto& p : ps) {
    auto name = p.Fields.find("tun_name");
    if (name == p.Fields.end()) continue;
    if (!p.Fields.contains("tun_mode")) p.Fields["tun_mode"] = rt::trim(name->second).empty() ? "auto" : "tun";
    p.Fields.erase("tun_name");
  }
}

bool currentID(const std::string& id) { return id.size() > 2 && id.starts_with("p-"); }

// Gives every profile whose identifier is not of the "p-" form a fresh one, and keeps
// "last" pointing at the same profile.
void migrateIDs(FileData& d) {
  std::set<std::string> used;
  for (auto& p : d.profiles)
    if (!p.ID.empty()) used.insert(p.ID);
  std::map<std::string, std::string> renamed;
  for (auto& p : d.profiles) {
    if (currentID(p.ID)) continue;
    std::string id;
    do id = newID();
    while (used.contains(id));
    used.insert(id);
    if (!p.ID.empty()) renamed.emplace(p.ID, id);
    p.ID = id;
  }
  if (auto it = renamed.find(d.last); it != renamed.end()) d.last = it->second;
}

Profile* findID(std::vector<Profile>& ps, std::string_view id) {
  auto it = std::find_if(ps.begin(), ps.end(), [&](const Profile& p) { return p.ID == id; });
  return it == ps.end() ? nullptr : &*it;
}

std::string idOfName(const std::vector<Profile>& ps, std::string_view name) {
  for (auto& p : ps)
    if (p.Name == name) return p.ID;
  return "";
}

}  // namespace

core::Profile Profile::Core() const { return core::Profile{ID, Provider, Name, Gateway, Account, Fields}; }

std::string newID() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  int64_t next;
  do next = std::max(now, prev + 1);
  while (!last.compare_exchange_weak(prev, next));
  return fmt::format("p-{}", next);
}

rt::Result<std::unique_ptr<Store>> Open() { return OpenAt(detail::joinPath(Dir(), "profiles.json")); }

rt::Result<std::unique_ptr<Store>> OpenAt(const std::string& path) {
  std::unique_ptr<Store> s(new Store(path));
  if (auto err = s->load()) return rt::fail(err);
  return s;
}

Store::Store(std::string path) : path_(std::move(path)) { data_.version = CurrentVersion; }

rt::Error Store::load() {
  std::lock_guard lk(mu_);
  auto r = detail::readFile(path_);
  if (r.missing) return {};
  if (r.err) return rt::wrap(r.err, "store");
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(r.data);
  } catch (const nlohmann::json::exception& e) {
    return rt::errorf("store: decode {}: {}", path_, jsonReason(e));
  }
  FileData d;
  if (auto err = detail::decode(j, d, false)) return rt::wrap(err, "store: decode {}", path_);
  if (d.version > 2) {
    // Files of a newer version are read as far as this version understands them and are
    // written back as version 3 at the next change; a current file is not rewritten now.
    d.version = CurrentVersion;
    data_ = std::move(d);
    return {};
  }
  if (d.version < 2) convertTunMode(d.profiles);
  migrateIDs(d);
  d.version = CurrentVersion;
  data_ = std::move(d);
  return flush();
}

rt::Error Store::flush() {
  if (auto err = detail::writeFileAtomic(path_, detail::encodeFile(data_))) return rt::wrap(err, "store");
  return {};
}

std::vector<Profile> Store::Profiles() const {
  std::lock_guard lk(mu_);
  return data_.profiles;
}

std::string Store::Last() const {
  std::lock_guard lk(mu_);
  return data_.last;
}

std::string Store::Setting(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = data_.settings.find(std::string(key));
  return it == data_.settings.end() ? "" : it->second;
}

bool Store::HasSetting(std::string_view key) const {
  std::lock_guard lk(mu_);
  return data_.settings.contains(std::string(key));
}

rt::Error Store::SetSetting(std::string_view key, std::string_view value) {
  std::lock_guard lk(mu_);
  data_.settings[std::string(key)] = std::string(value);
  return flush();
}

std::pair<Profile, rt::Error> Store::Save(Profile p) {
  std::lock_guard lk(mu_);
  if (p.ID.empty() && !p.Name.empty()) p.ID = idOfName(data_.profiles, p.Name);
  if (p.ID.empty()) p.ID = newID();
  if (auto* stored = findID(data_.profiles, p.ID))
    *stored = p;
  else
    data_.profiles.push_back(p);
  data_.profilesNull = false;
  data_.last = p.ID;
  return {std::move(p), flush()};
}

rt::Error Store::SetLast(std::string_view id) {
  std::lock_guard lk(mu_);
  data_.last = std::string(id);
  return flush();
}

rt::Error Store::Delete(std::string_view id) {
  std::lock_guard lk(mu_);
  std::erase_if(data_.profiles, [&](const Profile& p) { return p.ID == id; });
  if (data_.last == id) data_.last.clear();
  return flush();
}

rt::Error Store::Export(std::ostream& out) const {
  std::lock_guard lk(mu_);
  auto text = detail::encodeExport(data_.profiles);
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return rt::Error("store: export: write failed");
  return {};
}

std::pair<int, rt::Error> Store::Import(std::istream& in) {
  nlohmann::ordered_json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return {0, rt::errorf("store: import: {}", jsonReason(e))};
  }
  FileData imported;
  if (auto err = detail::decode(j, imported, true)) return {0, rt::wrap(err, "store: import")};
  convertTunMode(imported.profiles);

  std::lock_guard lk(mu_);
  data_.version = CurrentVersion;
  int n = 0;
  for (auto& p : imported.profiles) {
    if (p.Name.empty() && p.Gateway.empty() && p.Account.empty()) continue;
    if (p.ID.empty() && !p.Name.empty()) p.ID = idOfName(data_.profiles, p.Name);
    if (p.ID.empty()) p.ID = fmt::format("{}-{}", newID(), n);
    if (auto* stored = findID(data_.profiles, p.ID))
      *stored = std::move(p);
    else
      data_.profiles.push_back(std::move(p));
    data_.profilesNull = false;
    n++;
  }
  return {n, flush()};
}

}  // namespace store
