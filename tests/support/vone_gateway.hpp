#pragma once
// The simulator's VONE gateway run inside the test process, with the internal backend (its
// web site and name server behind the tunnel), for client and adapter tests; and the one way
// every test reads the captcha text the gateway drew, from its events.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sim_gateway.hpp"

namespace testsupport {

// The text of the newest captcha picture in an events log ("captcha text=..."); empty when
// none was handed out.
std::string NewestCaptcha(const std::vector<std::string>& events);

class VoneGateway : public SimGateway {
 public:
  static constexpr const char* User = "alice";
  static constexpr const char* Password = "pw";

  // One account (User, Password), the tunnel network 198.18.50.0/24 (clients get .10
  // upwards), routes 198.18.50.0/24, captcha mode "auto", keep-alive limit off.
  static tools::gatesim::Options DefaultOptions();

  // `cert`: the TLS identity (an RSA key: the family's suites need one); none: a fresh
  // self-signed certificate.
  explicit VoneGateway(tools::gatesim::Options opts = DefaultOptions(), std::optional<rt::CertKey> cert = std::nullopt);
  ~VoneGateway();

  // From SimGateway: HostPort() (portal and tunnel alike), Ctl ("error kicked", "captcha
  // on", "drop", ...), Requests() (every portal request), Events, WaitEvent.

  // The newest captcha text; empty when none was handed out yet.
  std::string Captcha();
};

}  // namespace testsupport
