#pragma once
// The simulator's H3C gateway run inside the test process, so that client and adapter tests
// meet the same gateway as the end-to-end tests. The test sees every request the gateway is
// asked (control plane and tunnel handshakes), its events, and the packets the client sends;
// it can hand packets to the client, hold logins, fail logouts, refuse tunnels, and give the
// simulator's fault commands ("drop", "expire", "close", ...).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sim_gateway.hpp"

namespace testsupport {

class H3CGateway : public SimGateway {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr const char* User = "alice";
  static constexpr const char* Password = "pw";

  // One account (User, Password), the tunnel network 198.18.40.0/24 (clients get .10
  // upwards), no keep-alive interval unless set.
  static tools::gatesim::Options DefaultOptions();

  // `cert`: the TLS identity; none: a fresh self-signed certificate.
  explicit H3CGateway(tools::gatesim::Options opts = DefaultOptions(), std::optional<rt::CertKey> cert = std::nullopt);
  ~H3CGateway();
  H3CGateway(const H3CGateway&) = delete;
  H3CGateway& operator=(const H3CGateway&) = delete;

  // --- steering ---
  // Login requests wait (at most 20 s) until released.
  void HoldLogins(bool hold);
  // Logout requests are answered with 500.
  void FailLogouts(bool fail);
  // Tunnel handshakes are answered with this status (0: the gateway's own answer).
  void RefuseTunnels(int status);
  // The parameter lines of the n-th tunnel (counted from 0), between the status line and the
  // empty line of the handshake reply; the tunnel takes the address of IPADDRESS. Unset: the
  // gateway's own parameters.
  using ParamsFn = std::function<std::string(int n)>;
  void SetParams(ParamsFn f);
  // Parameter lines with the address, a /24 and the gateway 198.18.40.1, then `extra` (lines
  // with their CRLF): a reply as short as a gateway may give.
  static std::string Params(const std::string& ip, const std::string& extra = "");
  // An IP packet to the client of the newest tunnel; false when none is attached.
  bool SendPacket(const Bytes& packet);

  // --- observations ---
  int HeldLogins();
  // Requests, Events, CountEvents, WaitEvent: see SimGateway; tunnel handshakes are
  // requests with the method NET_EXTEND.
  // Tunnel handshakes as the client wrote them, in order.
  std::vector<std::string> Handshakes();
  // The svpnginfo cookie of each tunnel handshake, and of each logout request, in order.
  std::vector<std::string> TunnelCookies();
  std::vector<std::string> LogoutCookies();
  // Packets the client sent through the tunnel.
  std::vector<Bytes> Packets();
  bool TunnelUp();

 private:
  class Capture;
  std::optional<tools::gatesim::HttpResponse> Intercept(const tools::gatesim::HttpRequest& r);

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, fail_logout_ = false, stopping_ = false;
  int tunnel_status_ = 0;
  int waiting_ = 0;
  ParamsFn params_;
  int tunnels_ = 0;  // handshakes seen
  Capture* capture_ = nullptr;  // owned by the simulator
};

}  // namespace testsupport
