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

#include "pkg/rt/tls.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/simulator.hpp"

namespace testsupport {

// The text of the newest captcha picture in an events log ("captcha text=..."); empty when
// none was handed out.
std::string NewestCaptcha(const std::vector<std::string>& events);

class VoneGateway {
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
  VoneGateway(const VoneGateway&) = delete;
  VoneGateway& operator=(const VoneGateway&) = delete;

  bool Ok() const { return sim_ != nullptr; }
  std::string HostPort() const;  // portal and tunnel alike
  // A simulator control command ("error kicked", "captcha on", "drop", ...); its reply.
  std::string Ctl(const std::string& command);

  // The newest captcha text; empty when none was handed out yet.
  std::string Captcha();
  // Every portal request so far.
  std::vector<tools::gatesim::HttpRequest> Requests();
  std::vector<tools::gatesim::HttpRequest> Requests(const std::string& method, const std::string& path);
  std::vector<std::string> Events();
  bool WaitEvent(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::vector<tools::gatesim::HttpRequest> requests_;
  std::vector<std::string> events_;
  std::unique_ptr<tools::gatesim::Events> sink_;
  std::unique_ptr<tools::gatesim::Simulator> sim_;
};

}  // namespace testsupport
