#pragma once
// Pointing the GNOME desktop's proxy settings at the session's local proxies while it is
// connected, and a PAC file with the same addresses for browsers set up by hand.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace sysproxy {

inline constexpr const char* Schema = "org.gnome.system.proxy";

// The desktop's proxy mode before we changed it, as the settings tool printed it ("'none'").
// No mode means it could not be read, and there is nothing to put back.
struct SavedGnome {
  std::optional<std::string> Mode;
};

// A single-quoted settings value; quotes inside are written as \'.
std::string QuoteHost(std::string_view host);

// The settings tool, through the shared command runner: "gsettings get|set SCHEMA KEY [VALUE]".
rt::Result<std::string> ReadSetting(const std::string& schema, const std::string& key);
rt::Error WriteSetting(const std::string& schema, const std::string& key, const std::string& value);

// The settings tool is there and can read the proxy mode.
bool Supported();

// Sets the manual proxy to the given addresses (host:port, either may be empty) and returns
// the state to put back. On failure the writes made so far stay, but the mode, written
// last, is as it was: there is nothing to put back.
rt::Result<SavedGnome> EnableGnome(std::string_view http, std::string_view socks);
// Puts the saved mode back; nothing to do without one.
rt::Error RestoreGnome(const SavedGnome& saved);

// Remembers what one Enable changed, so Disable can put it back once.
class Manager {
 public:
  bool Supported() const { return sysproxy::Supported(); }
  // On success the manager holds the previous state.
  rt::Error Enable(std::string_view http, std::string_view socks);
  // Restores and forgets the saved state; succeeds doing nothing without one.
  rt::Error Disable();
  const std::optional<SavedGnome>& Saved() const { return saved_; }
  void Forget() { saved_.reset(); }

 private:
  std::optional<SavedGnome> saved_;
};

// The PAC script for the addresses; an error when both are empty.
rt::Result<std::string> PacScript(std::string_view http, std::string_view socks);
// Writes the PAC script to `path` (directory 0700, file 0600, replacing an older file) and
// returns the path.
rt::Result<std::string> WritePAC(const std::string& path, std::string_view http, std::string_view socks);

}  // namespace sysproxy
