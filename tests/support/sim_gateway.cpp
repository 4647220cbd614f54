/*
 * Start builds the simulator's config. Events and log lines reach events_ through the sink, and
 * every request is appended to requests_ before the optional steering may answer it. Both vectors
 * are guarded by mu_ and returned as copies, so the filtering helpers work on a snapshot. When the
 * simulator fails to start, sim_ stays null and Ctl reports an error instead of calling it.
 */
#include "tests/support/sim_gateway.hpp"

#include <gtest/gtest.h>

#include "tests/support/wait.hpp"

namespace testsupport {

namespace gs = tools::gatesim;

void SimGateway::Start(gs::Options opts, std::unique_ptr<gs::Backend> backend, std::optional<rt::CertKey> cert,
                       Steer steer) {
  steer_ = std::move(steer);
  // sink_ has to exist before cfg.Events takes its pointer. Log lines arrive as events that start
  // with "log ".
  sink_ = gs::Events::ToSink([this](std::string_view line) {
    std::lock_guard lk(mu_);
    events_.emplace_back(line);
  });
  gs::SimulatorConfig cfg;
  cfg.Opts = std::move(opts);
  cfg.Events = sink_.get();
  cfg.Log = [this](const std::string& l) { sink_->Emit("log " + l); };
  cfg.Backend = std::move(backend);
  cfg.Intercept = [this](const gs::HttpRequest& r) -> std::optional<gs::HttpResponse> {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    // The lock is already released here, so a steer that waits does not block readers of Requests
    // or Events. With no steer, every request gets the simulator's own answer.
    return steer_ ? steer_(r) : std::nullopt;
  };
  cfg.Cert = std::move(cert);
  auto sim = gs::Simulator::Start(std::move(cfg));
  if (!sim) {
    ADD_FAILURE() << "gateway: " << sim.error().message();
    return;
  }
  sim_ = std::move(*sim);
}

void SimGateway::Stop() {
  if (sim_) sim_->Stop();
}

SimGateway::~SimGateway() { Stop(); }

std::string SimGateway::Ctl(const std::string& command) {
  if (!sim_) return "error no gateway";
  auto r = sim_->Control(command);
  // Control replies are prefixed "ok " and failures "error " plus the message.
  return r ? "ok " + *r : "error " + r.error().message();
}

std::vector<gs::HttpRequest> SimGateway::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<gs::HttpRequest> SimGateway::Requests(const std::string& method, const std::string& path) {
  std::vector<gs::HttpRequest> out;
  for (auto& r : Requests())
    if (r.Method == method && r.Path == path) out.push_back(r);
  return out;
}

std::vector<std::string> SimGateway::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

size_t SimGateway::CountEvents(const std::string& needle) {
  size_t n = 0;
  for (auto& e : Events())
    if (e.find(needle) != std::string::npos) n++;
  return n;
}

bool SimGateway::WaitEvent(const std::string& needle, std::chrono::milliseconds limit) {
  // Each poll copies the whole events list and counts substring matches.
  return Eventually([&] { return CountEvents(needle) > 0; }, limit);
}

}  // namespace testsupport
