/*
 * Turns a Config into INI text and writes that text in place of a file through a temporary one.
 * NormalizeTunMode feeds ConfigText, and WriteConfig checks the required fields before it builds
 * the text.
 */
#include "dptech/sslvpn/config.hpp"

#include "pkg/rt/file.hpp"
#include "pkg/rt/text.hpp"

namespace dptech::sslvpn {

std::string NormalizeTunMode(std::string_view mode) {
  auto m = rt::to_lower(rt::trim(mode));
  // Returns the trimmed lowercase form, so " TUN " is kept as "tun".
  if (m == "tun" || m == "userspace") return m;
  return "auto";
}

std::string ConfigText(const Config& cfg, bool save_password) {
  std::string s;
  s += "[VpnConnect]\n";
  s += "Hostname=" + cfg.Hostname + "\n";
  s += "Port=" + cfg.Port + "\n";
  s += "\n[AccountAuth]\n";
  s += "Account=" + cfg.Account + "\n";
  // An empty password is never written, even with save_password.
  if (save_password && !cfg.Password.empty()) s += "Password=" + cfg.Password + "\n";
  s += "\n[PreferencesSetting]\n";
  s += cfg.ForceLegacy ? "ForceLegacy=1\n" : "ForceLegacy=0\n";
  s += "TunMode=" + NormalizeTunMode(cfg.TunMode) + "\n";
  if (!cfg.TunName.empty()) s += "TunName=" + cfg.TunName + "\n";
  s += cfg.FullTunnel ? "FullTunnel=1\n" : "FullTunnel=0\n";
  return s;
}

rt::Error WriteConfig(const std::string& path, const Config& cfg, bool save_password) {
  if (cfg.Hostname.empty() || cfg.Port.empty() || cfg.Account.empty())
    return rt::Error("refusing to write config: Hostname, Port and Account are required");
  auto text = ConfigText(cfg, save_password);

  auto tmp = rt::ReplacementFile::create(path, ".sslvpn-*.tmp");
  if (!tmp) return rt::wrap(tmp.error(), "creating temp config");
  if (auto err = tmp->write(text)) return rt::wrap(err, "writing config");
  // Mode 0600 is set before close and commit, so what commit puts at path already has that mode.
  if (auto err = tmp->chmod(0600)) return rt::wrap(err, "securing config");
  if (auto err = tmp->close()) return rt::wrap(err, "closing config");
  if (auto err = tmp->commit()) return rt::wrap(err, "replacing {}", path);
  return {};
}

}  // namespace dptech::sslvpn
