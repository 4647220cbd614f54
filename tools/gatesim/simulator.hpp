#pragma once
// One running simulated gateway: its remote network (backend) and its family's listeners,
// started and stopped together. The program runs one; tests can run one in their own
// process, with their own backend, and watch or steer what the gateway is asked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/tls.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/family.hpp"
#include "tools/gatesim/options.hpp"

namespace tools::gatesim {

struct SimulatorConfig {
  Options Opts;
  ::tools::gatesim::Events* Events = nullptr;  // required; outlives the simulator
  rt::Logf Log;
  // The remote network; none: the one `opts.backend` names.
  std::unique_ptr<::tools::gatesim::Backend> Backend;
  // See FamilyEnv.
  ::tools::gatesim::Intercept Intercept;
  std::optional<rt::CertKey> Cert;
};

class Simulator {
 public:
  static rt::Result<std::unique_ptr<Simulator>> Start(SimulatorConfig cfg);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The main listener's host:port.
  const std::string& Address() const { return address_; }
  const Options& GetOptions() const { return cfg_.Opts; }
  // A control command line ("drop", "stall 5", ...): the text after "ok ", or the error.
  rt::Result<std::string> Control(std::string_view line);
  // Closes the listeners and every connection, then ends the backend. Idempotent.
  void Stop();

 private:
  Simulator() = default;
  SimulatorConfig cfg_;
  std::unique_ptr<Family> family_;
  std::string address_;
  bool stopped_ = false;
};

// The names the internal backend's name server knows for these options.
DnsZone IntranetZone(const Options& o);

}  // namespace tools::gatesim
