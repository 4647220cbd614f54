#pragma once
// What every family's gateway keeps the same way: its TLS port, the lock and stop flag its
// waits watch, the slow logouts of "logout-delay", and the pool its clients' addresses come
// from. A family adds its protocol: the requests its port serves, its tunnels, its commands.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/rt/context.hpp"
#include "pkg/rt/tls.hpp"
#include "tools/gatesim/address_pool.hpp"
#include "tools/gatesim/family.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/tls_server.hpp"

namespace tools::gatesim {

class FamilyBase : public Family {
 public:
  explicit FamilyBase(const FamilyEnv& env) : env_(env), opts_(*env.Opts), pool_(env.Opts->Net) {}
  // Wakes every wait on the stop flag and closes the port with its connections; the family's
  // own Stop adds what else it runs. Idempotent.
  void Stop() override;

 protected:
  // Binds the TLS port of `--listen`; each connection runs Serve in a task of its own.
  // Returns the port's address.
  rt::Result<std::string> StartTls(const rt::TlsOptions& tls = {}, rt::KeyType key = rt::KeyType::EC);
  // One client connection; `ctx` ends when the gateway stops (close the stream then).
  virtual void Serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) = 0;
  // A slow gateway: waits out the "logout-delay" (or the stop) before a logout takes
  // effect. `lk` holds mu_.
  void HoldLogout(std::unique_lock<std::mutex>& lk);
  // "logout-delay SECONDS"; nullopt for any other verb.
  std::optional<rt::Result<std::string>> LogoutDelayCommand(const Command& c);  // under mu_

  FamilyEnv env_;
  const Options& opts_;

  std::mutex mu_;
  bool stopping_ = false;  // under mu_; stop_cv_ wakes its waits
  std::condition_variable stop_cv_;
  AddressPool pool_;  // under mu_

 private:
  std::unique_ptr<TlsServer> server_;
  rt::Duration logout_delay_{};  // under mu_
};

}  // namespace tools::gatesim
