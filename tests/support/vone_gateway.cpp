#include "tests/support/vone_gateway.hpp"

#include <gtest/gtest.h>

#include "pkg/rt/text.hpp"
#include "tests/support/wait.hpp"

namespace testsupport {

namespace gs = tools::gatesim;

std::string NewestCaptcha(const std::vector<std::string>& events) {
  constexpr std::string_view Key = "captcha text=";
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (auto at = it->find(Key); at != std::string::npos) {
      auto text = it->substr(at + Key.size());
      return text.substr(0, text.find(' '));
    }
  return {};
}

gs::Options VoneGateway::DefaultOptions() {
  gs::Options o;
  o.Family = "vone";
  o.Accounts = {gs::Account{User, Password}};
  o.Net = *rt::Prefix::parse("198.18.50.0/24");
  o.Routes = {"198.18.50.0/24"};
  o.Keepalive = 0;
  return o;
}

VoneGateway::VoneGateway(gs::Options opts, std::optional<rt::CertKey> cert) {
  sink_ = gs::Events::ToSink([this](std::string_view line) {
    std::lock_guard lk(mu_);
    events_.emplace_back(line);
  });
  gs::SimulatorConfig cfg;
  cfg.Opts = std::move(opts);
  cfg.Events = sink_.get();
  cfg.Log = [this](const std::string& l) { sink_->Emit("log " + l); };
  cfg.Intercept = [this](const gs::HttpRequest& r) -> std::optional<gs::HttpResponse> {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
    return std::nullopt;
  };
  cfg.Cert = std::move(cert);
  auto sim = gs::Simulator::Start(std::move(cfg));
  if (!sim) {
    ADD_FAILURE() << "gateway: " << sim.error().message();
    return;
  }
  sim_ = std::move(*sim);
}

VoneGateway::~VoneGateway() {
  if (sim_) sim_->Stop();
}

std::string VoneGateway::HostPort() const { return sim_ ? sim_->Address() : ""; }

std::string VoneGateway::Ctl(const std::string& command) {
  if (!sim_) return "error no gateway";
  auto r = sim_->Control(command);
  return r ? "ok " + *r : "error " + r.error().message();
}

std::string VoneGateway::Captcha() { return NewestCaptcha(Events()); }

std::vector<gs::HttpRequest> VoneGateway::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<gs::HttpRequest> VoneGateway::Requests(const std::string& method, const std::string& path) {
  std::vector<gs::HttpRequest> out;
  for (auto& r : Requests())
    if (r.Method == method && r.Path == path) out.push_back(r);
  return out;
}

std::vector<std::string> VoneGateway::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

bool VoneGateway::WaitEvent(const std::string& needle, std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        for (auto& e : Events())
          if (e.find(needle) != std::string::npos) return true;
        return false;
      },
      limit);
}

}  // namespace testsupport
