/*
 * Points the GNOME desktop's proxy settings at given addresses by running the gsettings tool
 * through the shared command runner, and puts the previous proxy mode back afterwards. EnableGnome
 * reads the current mode, writes host and port into the http, https and socks sub-schemas, then
 * switches the mode to manual. RestoreGnome writes the mode it read back. Manager holds that saved
 * mode from Enable until Disable, which restores it once.
 */
#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/sysproxy/sysproxy.hpp"

namespace sysproxy {

namespace {

constexpr const char* Tool = "gsettings";

rt::Error WriteHostPort(const std::string& schema, const std::string& host, const std::string& port) {
  if (auto err = WriteSetting(schema, "host", QuoteHost(host))) return err;
  return WriteSetting(schema, "port", port);
}

}  // namespace

std::string QuoteHost(std::string_view host) {
  std::string out = "'";
  for (char c : host) {
    // A quote inside the host is escaped, so O'x becomes 'O\'x'.
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

rt::Result<std::string> ReadSetting(const std::string& schema, const std::string& key) {
  auto out = netcfg::RunOutput(Tool, {"get", schema, key});
  if (!out) return rt::fail(rt::wrap(out.error(), "sysproxy: gsettings get {} {}", schema, key));
  // Trimming drops the tool's trailing newline but keeps the quotes, so the value can be written
  // back unchanged.
  return rt::trim(*out);
}

rt::Error WriteSetting(const std::string& schema, const std::string& key, const std::string& value) {
  if (auto err = netcfg::Run(Tool, {"set", schema, key, value})) return rt::wrap(err, "sysproxy");
  return {};
}

bool Supported() { return netcfg::LookPath(Tool) && ReadSetting(Schema, "mode").has_value(); }

rt::Result<SavedGnome> EnableGnome(std::string_view http, std::string_view socks) {
  SavedGnome saved;
  // An unreadable mode leaves Mode empty, and a later restore then does nothing.
  if (auto mode = ReadSetting(Schema, "mode")) saved.Mode = *mode;
  const std::pair<std::string_view, std::vector<std::string>> targets[] = {
      {http, {std::string(Schema) + ".http", std::string(Schema) + ".https"}},
      {socks, {std::string(Schema) + ".socks"}},
  };
  for (auto& [addr, schemas] : targets) {
    if (addr.empty()) continue;
    auto hp = rt::split_host_port(addr);
    if (!hp) return rt::fail(rt::wrap(hp.error(), "sysproxy"));
    for (auto& schema : schemas)
      if (auto err = WriteHostPort(schema, hp->first, hp->second)) return rt::fail(err);
  }
  if (auto err = WriteSetting(Schema, "mode", "manual")) return rt::fail(rt::wrap(err, "sysproxy: enable GNOME proxy"));
  return saved;
}

rt::Error RestoreGnome(const SavedGnome& saved) {
  if (!saved.Mode) return {};
  return WriteSetting(Schema, "mode", *saved.Mode);
}

rt::Error Manager::Enable(std::string_view http, std::string_view socks) {
  auto saved = EnableGnome(http, socks);
  if (!saved) return saved.error();
  saved_ = std::move(*saved);
  return {};
}

rt::Error Manager::Disable() {
  if (!saved_) return {};
  // Cleared before restoring, so another Disable does not retry a failed restore.
  auto saved = std::move(*saved_);
  saved_.reset();
  return RestoreGnome(saved);
}

}  // namespace sysproxy
