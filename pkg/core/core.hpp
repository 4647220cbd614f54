#pragma once
// The contract every gateway family implements, and the records it exchanges with the
// window and the headless runner.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace core {

using Map = std::map<std::string, std::string>;

// "connecting", "connected", "disconnecting", "disconnected", "error"; others are shown as they are.
using State = std::string;
inline const State StateConnecting = "connecting";
inline const State StateConnected = "connected";
inline const State StateDisconnecting = "disconnecting";
inline const State StateDisconnected = "disconnected";
inline const State StateError = "error";

// "text", "password", "bool", "choice"; anything else reads as "text".
using FieldKind = std::string;
inline const FieldKind FieldText = "text";
inline const FieldKind FieldPassword = "password";
inline const FieldKind FieldBool = "bool";
inline const FieldKind FieldChoice = "choice";

struct Profile {
  std::string ID;
  std::string Provider;
  std::string Name;
  std::string Gateway;
  std::string Account;
  Map Fields;

  // The stored value, or `def` when the key is missing or its value is empty. Not trimmed.
  std::string Field(std::string_view key, std::string_view def) const;
  // Exactly "1", "on", "yes", "true" or "True".
  bool BoolField(std::string_view key) const;

  bool operator==(const Profile&) const = default;
};

struct ConnectRequest {
  core::Profile Profile;
  std::string Secret;
  Map Options;
};

struct Captcha {
  std::vector<uint8_t> Image;
};

struct Capabilities {
  bool TUN = false;
  bool Userspace = false;
  bool Captcha = false;
  bool Resume = false;
  bool FullTunnel = false;
};

struct Stats {
  uint64_t TxPackets = 0;
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t RxBytes = 0;
  bool Available = false;
  uint64_t Drops = 0;  // packets lost on the way (full queues, refused datagrams)
};

struct FieldSpec {
  std::string Key;
  std::string Label;
  FieldKind Kind = FieldText;
  std::vector<std::string> Choices;
  std::string Default;
};

struct Status {
  core::State State;
  std::string Error;
  std::string AssignedIP;
  std::string NetworkMode;
  int Routes = 0;
  int64_t Uptime = 0;
  Map Extra;
};

struct RouteProxy {
  bool Enabled = false;
  std::string Addr;
  std::string Match;
  std::string Fallback;

  // The trimmed address when enabled, else empty.
  std::string ListenAddr() const;
  // Rules split at commas and white space, empty pieces dropped.
  std::vector<std::string> MatchList() const;
};

// Private ranges most corporate networks use; the routed proxy sends them into the tunnel.
extern const char* const DefaultRouteMatch;
inline constexpr const char* DefaultRouteAddr = "127.0.0.1:1081";
inline constexpr const char* DefaultRouteFallback = "http://127.0.0.1:7897";

// Option keys of ConnectRequest.Options.
inline constexpr const char* OptRouteProxyEnabled = "route_proxy_enabled";
inline constexpr const char* OptRouteProxyAddr = "route_proxy_addr";
inline constexpr const char* OptRouteProxyMatch = "route_proxy_match";
inline constexpr const char* OptRouteProxyFallback = "route_proxy_fallback";

bool IsTruthy(std::string_view s);
// `opts` may be null (absent map).
RouteProxy ParseRouteProxy(const Map* opts);

class Observer {
 public:
  virtual ~Observer() = default;
  // Blocks the asking task until the user answers; an error means no answer.
  virtual rt::Result<std::string> OnCaptcha(const core::Captcha& c) = 0;
  virtual void OnLog(const std::string& line) = 0;
  // `err` may be empty (no error).
  virtual void OnState(const core::State& state, const rt::Error& err) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual void Disconnect() = 0;
  virtual core::Stats Stats() const = 0;
  virtual core::Status Status() const = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual core::Capabilities Capabilities() const = 0;
  virtual rt::Result<std::shared_ptr<Session>> Connect(const rt::Context& ctx, const ConnectRequest& req,
                                                       std::shared_ptr<Observer> ob) = 0;
  virtual Profile DefaultProfile() const = 0;
  virtual bool Experimental() const { return false; }
  virtual std::vector<FieldSpec> Fields() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
};

}  // namespace core
