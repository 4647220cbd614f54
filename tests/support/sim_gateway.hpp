#pragma once
// What the in-process gateways of the tests (H3CGateway, DPTechGateway) have in common: a
// simulator started with an events sink, every request it is asked recorded before the
// family's own steering sees it, and the control commands.
#include <chrono>
#include <functional>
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

class SimGateway {
 public:
  SimGateway(const SimGateway&) = delete;
  SimGateway& operator=(const SimGateway&) = delete;

  bool Ok() const { return sim_ != nullptr; }
  std::string HostPort() const { return sim_ ? sim_->Address() : ""; }

  // A simulator control command; its reply ("ok ..." or "error ...").
  std::string Ctl(const std::string& command);

  // Every request so far (tunnel handshakes have their own method, e.g. NET_EXTEND).
  std::vector<tools::gatesim::HttpRequest> Requests();
  std::vector<tools::gatesim::HttpRequest> Requests(const std::string& method, const std::string& path);
  std::vector<std::string> Events();
  size_t CountEvents(const std::string& needle);
  bool WaitEvent(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));

 protected:
  using Steer = std::function<std::optional<tools::gatesim::HttpResponse>(const tools::gatesim::HttpRequest&)>;
  SimGateway() = default;
  ~SimGateway();
  // Starts the simulator (a test failure when it does not start). `steer` sees each request
  // after it was recorded, on the simulator's task, and may answer it.
  void Start(tools::gatesim::Options opts, std::unique_ptr<tools::gatesim::Backend> backend,
             std::optional<rt::CertKey> cert, Steer steer);
  // Closes the listeners and connections; idempotent. Steering that holds requests must
  // let them go first.
  void Stop();
  const tools::gatesim::Simulator* Sim() const { return sim_.get(); }

 private:
  std::mutex mu_;
  std::vector<tools::gatesim::HttpRequest> requests_;
  std::vector<std::string> events_;
  Steer steer_;
  std::unique_ptr<tools::gatesim::Events> sink_;
  std::unique_ptr<tools::gatesim::Simulator> sim_;
};

}  // namespace testsupport
