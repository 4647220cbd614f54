/*
 * Holds the parts that families share: the TLS listener that hands each connection to Serve, the
 * stop flag that ends logout waits, and the logout-delay command.
 */
#include "tools/gatesim/family_base.hpp"

#include "tools/gatesim/events.hpp"

namespace tools::gatesim {

rt::Result<std::string> FamilyBase::StartTls(const rt::TlsOptions& tls, rt::KeyType key) {
  auto srv = TlsServer::Start(
      opts_.Listen, [this](const rt::Context& ctx, std::unique_ptr<rt::TlsStream> c) { Serve(ctx, std::move(c)); },
      env_.Log, tls, env_.Cert, key);
  if (!srv) return rt::fail(srv.error());
  server_ = std::move(*srv);
  return server_->Address();
}

void FamilyBase::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ before the notify, so a HoldLogout wait cannot miss it between checking the
    // flag and sleeping.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) server_->Stop();
}

void FamilyBase::HoldLogout(std::unique_lock<std::mutex>& lk) {
  // wait_for releases mu_ while it sleeps and returns early once stopping_ is true; with a zero
  // delay it returns at once.
  stop_cv_.wait_for(lk, logout_delay_, [&] { return stopping_; });
}

std::optional<rt::Result<std::string>> FamilyBase::LogoutDelayCommand(const Command& c) {
  if (c.Verb != "logout-delay") return std::nullopt;
  auto secs = c.Seconds();
  // The negated range check also refuses NaN and the -1 that Seconds gives for a bad or missing
  // argument.
  if (!(secs >= 0 && secs <= 3600)) return rt::fail(rt::Error("logout-delay wants a number of seconds from 0 to 3600"));
  logout_delay_ = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
  // Echoes the argument as it was typed, not the converted duration.
  env_.Events->Emitf("logout-delay seconds={}", c.Args[0]);
  return fmt::format("logout-delay={}", c.Args[0]);
}

}  // namespace tools::gatesim
