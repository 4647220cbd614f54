#pragma once
// The HTTPS side of a connection to the gateway: login (the Dptech_SSLID session cookie),
// the tunnel configuration (virtual address, the two security associations, routed
// subnets), keep-alive with expiry detection, and logout. One client per connection
// attempt; after the connect sequence the keep-alive and disconnect tasks may use it at once.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dptech/sslvpn/legacy_config.hpp"
#include "dptech/sslvpn/sa.hpp"
#include "pkg/gateway/address.hpp"
#include "pkg/https/client.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/udp.hpp"

namespace dptech::sslvpn {

// The gateway dropped the session (keep-alive, logout). Compare with rt::is.
extern const rt::Error ErrSessionExpired;

inline constexpr const char* SessionCookie = "Dptech_SSLID";
inline constexpr rt::Duration RequestTimeout = std::chrono::seconds(10);

struct ClientOptions {
  // Skip the check of the gateway's certificate. Off by default: the login sends the
  // password, which must only go to the gateway the user named.
  bool Insecure = false;
  // PEM trust anchors in addition to the system's (gateways with a private CA, tests).
  std::string RootCAs;
  // Per request, whole exchange; RequestTimeout when zero.
  rt::Duration Timeout{};
};

class DPTechClient {
 public:
  // Fails only when RootCAs holds no certificate.
  static rt::Result<std::unique_ptr<DPTechClient>> New(std::string_view host, std::string_view port,
                                                       std::string_view username, std::string_view password,
                                                       const ClientOptions& opts = {});

  // Config probe, login page, credentials; then the probes, which only log. Failure
  // "authentication failed: <the gateway's description>" when no session cookie came.
  rt::Error Login(const rt::Context& ctx);
  // Fetches and parses the XML configuration, filling the fields below.
  rt::Error GetIPConfig(const rt::Context& ctx);
  // Nothing left to fetch once the configuration is parsed.
  rt::Error GetRoutes(const rt::Context& ctx);
  rt::Error GetSA(const rt::Context& ctx);
  // ErrSessionExpired when the gateway has dropped the session.
  rt::Error KeepAlive(const rt::Context& ctx);
  rt::Error Logout(const rt::Context& ctx);
  // Logs out a session of an earlier run by its cookie; the cookie stays in the jar.
  rt::Error LogoutSession(const rt::Context& ctx, std::string_view cookie);
  // The synchronisation exchange that opens the UDP path, with this session's cookie.
  rt::Error PerformUDPSync(const rt::Context& ctx, rt::UdpSocket& sock, const rt::UdpAddress& gateway);

  https::Client& HTTP() { return *http_; }

  // Written during the connect sequence only, read afterwards.
  std::string BaseURL;  // https://host:port
  gateway::Address Gateway;  // the same host and port: what the tunnel dials
  std::string Username;
  std::string CookieVal;  // never logged
  rt::IP AssignedIP;
  std::array<uint8_t, 4> SubnetMask{};
  std::vector<RouteEntry> Routes;
  SAEntry OutboundSA;
  SAEntry InboundSA;
  bool HasLegacyConfigParsed = false;
  bool ForceLegacy = true;
  int ProtocolVersion = 0;

 private:
  DPTechClient() = default;
  rt::Result<https::Response> DoRequest(const rt::Context& ctx, std::string_view path, std::string_view method,
                                        std::string_view body = {});
  rt::Result<https::Response> Request(const rt::Context& ctx, std::string_view path, std::string_view method,
                                      std::string_view body = {});
  void RunProbes(const rt::Context& ctx);
  bool HasSessionCookie() const;

  std::string password_;
  std::shared_ptr<https::Client> http_;
};

// Whether an answer says the gateway no longer knows the session: status 401, 403 or 410,
// a Set-Cookie that empties Dptech_SSLID or sets it to "deleted", or the login page.
bool SessionExpired(const https::Response& resp);

// The text between the first <DESCRIPTION> and </DESCRIPTION> on one line, decoded from
// GB18030 (the raw bytes when they are not GB18030); "unknown error" when there is none.
std::string LoginFailureDescription(std::string_view body);

}  // namespace dptech::sslvpn
