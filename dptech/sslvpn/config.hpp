#pragma once
// The connection settings of one DPTech profile and the INI file that records them. The
// file documents the last settings a profile connected with; nothing reads it back.
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace dptech::sslvpn {

struct Config {
  std::string Hostname;
  std::string Port;  // decimal
  std::string Account;
  std::string Password;  // never filled: the password comes with each connect
  bool ForceLegacy = false;
  std::string TunMode;  // "auto", "userspace" or "tun"
  std::string TunName;  // empty for the default name
  bool FullTunnel = false;
  // Skip the check of the gateway's certificate; only for gateways whose certificate
  // cannot be verified.
  bool Insecure = false;
};

// "tun" and "userspace" (blanks and case ignored) stay; anything else is "auto".
std::string NormalizeTunMode(std::string_view mode);

// The INI text of `cfg`; the password only when save_password is set.
std::string ConfigText(const Config& cfg, bool save_password);

// Replaces the file at `path` atomically with the INI text: a reader sees the old file or
// the new one, never a part. The new file has mode 0600. On failure the old file is left
// as it was and no temporary file remains.
rt::Error WriteConfig(const std::string& path, const Config& cfg, bool save_password);

}  // namespace dptech::sslvpn
