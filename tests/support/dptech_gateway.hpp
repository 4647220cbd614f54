#pragma once
// The simulator's DPTech gateway run inside the test process, with the in-process intranet
// behind it (ping, DNS, web site). Tests see every web request and the events, replace
// the answer to any endpoint, and give the simulator's fault commands ("drop SECONDS",
// "expire [FORM]", "refuse-logins MODE [N]"). Each gateway listens on a loopback address
// of its own, so its fixed UDP synchronisation port does not meet another test's.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/gatesim.hpp"
#include "tests/support/sim_gateway.hpp"

namespace testsupport {

class DPTechGateway : public SimGateway {
 public:
  static constexpr const char* User = "alice";
  static constexpr const char* Password = "pa ss+/=word";

  // One account (User, Password), the tunnel network 198.18.50.0/24 (clients get .10
  // upwards) with the routes 198.18.50.0/24 and 198.18.60.0/24, a free data port, the
  // synchronisation port 1701 on a loopback address of its own.
  static tools::gatesim::Options DefaultOptions();

  explicit DPTechGateway(tools::gatesim::Options opts = DefaultOptions());
  ~DPTechGateway();

  std::string Host() const;
  std::string BaseURL() const { return "https://" + HostPort(); }
  uint16_t SyncPort() const;

  // From now on, requests for `method path` get `answer` instead of the gateway's own;
  // nullopt gives the endpoint back to the gateway.
  void Answer(const std::string& method, const std::string& path, std::optional<tools::gatesim::HttpResponse> answer);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, tools::gatesim::HttpResponse> answers_;
};

}  // namespace testsupport
