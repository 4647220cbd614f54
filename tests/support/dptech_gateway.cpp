/*
 * Runs the simulator's DPTech gateway inside the test process through SimGateway's Start, with an
 * interceptor that returns a test's stored answer for a method and path and otherwise lets the
 * gateway answer. Answer fills or clears that table under the same mutex the interceptor takes, so
 * a test can change answers while requests are being served.
 */
#include "tests/support/dptech_gateway.hpp"

#include "pkg/rt/net.hpp"

namespace testsupport {

namespace gs = tools::gatesim;

gs::Options DPTechGateway::DefaultOptions() {
  gs::Options o;
  o.Family = "dptech";
  o.Listen = UniqueLoopbackHost() + ":0";
  o.Accounts = {gs::Account{User, Password}};
  o.Net = *rt::Prefix::parse("198.18.50.0/24");
  o.Routes = {"198.18.50.0/24", "198.18.60.0/24"};
  return o;
}

DPTechGateway::DPTechGateway(gs::Options opts) {
  Start(std::move(opts), nullptr, std::nullopt, [this](const gs::HttpRequest& r) -> std::optional<gs::HttpResponse> {
    std::lock_guard lk(mu_);
    if (auto it = answers_.find({r.Method, r.Path}); it != answers_.end()) return it->second;
    return std::nullopt;
  });
}

DPTechGateway::~DPTechGateway() { Stop(); }

std::string DPTechGateway::Host() const {
  auto hp = rt::split_host_port(HostPort());
  return hp ? hp->first : "";
}

// Zero while Sim() gives no simulator.
uint16_t DPTechGateway::SyncPort() const { return Sim() ? uint16_t(Sim()->GetOptions().SyncPort) : 0; }

void DPTechGateway::Answer(const std::string& method, const std::string& path, std::optional<gs::HttpResponse> answer) {
  std::lock_guard lk(mu_);
  if (answer)
    answers_[{method, path}] = std::move(*answer);
  else
    answers_.erase({method, path});
}

}  // namespace testsupport
