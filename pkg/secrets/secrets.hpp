#pragma once
// Remembered passwords in the desktop keyring, one entry per provider, gateway and account.
// The gateway is normalised so that small differences in how it was typed (scheme, path,
// letter case) find the same entry; entries under the older raw key move to the new key
// when they are met.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/rt/error.hpp"

namespace secrets {

// Keyring service name of every entry.
inline constexpr const char* Service = "tarn-wick";

// The keyring has no entry for the service and user.
extern const rt::Error ErrNotFound;

// The keyring operations, replaceable process-wide (SetBackend).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual rt::Error Delete(const std::string& service, const std::string& user) = 0;
  // ErrNotFound (or another error) when there is no password.
  virtual rt::Result<std::string> Get(const std::string& service, const std::string& user) = 0;
  virtual rt::Error Set(const std::string& service, const std::string& user, const std::string& password) = 0;
};

// What the desktop keyring can do, as a table of calls, each bounded by `timeout`.
struct KeyringCalls {
  rt::Error (*Delete)(std::chrono::milliseconds timeout, const std::string& service, const std::string& user);
  rt::Result<std::string> (*Get)(std::chrono::milliseconds timeout, const std::string& service, const std::string& user);
  rt::Error (*Set)(std::chrono::milliseconds timeout, const std::string& service, const std::string& user,
                   const std::string& password);
};

// The keyring calls, or why there are none. What links pkg/secrets links one of two
// definitions: pkg/secrets/libsecret (the calls themselves; tests and tools) or
// pkg/secrets/loader (the program: loads them from KeyringLibraryName on the first call, so
// a run that never reads or writes a secret never maps the bus and object libraries).
rt::Result<const KeyringCalls*> OpenKeyring();
inline constexpr const char* KeyringLibraryName = "tarnwick-keyring.so";
inline constexpr const char* KeyringEntryName = "TarnwickKeyring";

// The desktop keyring through the Secret Service of the session bus. Every call opens its
// own connection to the bus and is bounded by `timeout`: a missing, locked or stuck
// service makes the call fail (ErrTimeout inside the error when it did not answer in
// time) instead of hanging the caller.
class KeyringBackend final : public Backend {
 public:
  static constexpr std::chrono::seconds DefaultTimeout{5};
  explicit KeyringBackend(std::chrono::milliseconds timeout = DefaultTimeout) : timeout_(timeout) {}

  rt::Error Delete(const std::string& service, const std::string& user) override;
  rt::Result<std::string> Get(const std::string& service, const std::string& user) override;
  rt::Error Set(const std::string& service, const std::string& user, const std::string& password) override;

 private:
  std::chrono::milliseconds timeout_;
};

// Replaces the process-wide backend and returns the previous one; nullptr puts the desktop
// keyring back.
std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> b);
std::shared_ptr<Backend> CurrentBackend();

// normalizeProvider(provider) "|" normalizeGateway(gateway) "|" trimmed account.
std::string Key(std::string_view provider, std::string_view gateway, std::string_view account);
// The remembered password and whether one was found; keyring errors count as not found.
std::pair<std::string, bool> Get(std::string_view provider, std::string_view gateway, std::string_view account);
rt::Error Set(std::string_view provider, std::string_view gateway, std::string_view account, std::string_view password);
// Removes the entry (and any legacy entry); a missing entry or a keyring error is not reported.
void Delete(std::string_view provider, std::string_view gateway, std::string_view account);

// Trimmed, lower-cased.
std::string NormalizeProvider(std::string_view provider);
// Scheme, path, query and fragment dropped; "host:port" (IPv6 host in brackets) or the bare
// host, lower-cased.
std::string NormalizeGateway(std::string_view gateway);
// The raw provider|gateway|account that earlier versions used as the entry key.
std::string LegacyKey(std::string_view provider, std::string_view gateway, std::string_view account);

}  // namespace secrets
