/*
 * Picks the transport and dials the gateway over TLS. ChooseBackend resolves the profile's choice,
 * and DialTLS sends the dial either to the helper connection or to DialInProcessTLS, which opens
 * TCP and then runs the handshake under one shared deadline. Both paths return a single
 * rt::StreamPtr.
 */
#include "vone/tunnel/transport.hpp"

#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "vone/tunnel/helper_conn.hpp"
#include "vone/tunnel/helper_file.hpp"

namespace vone::tunnel {

rt::Result<std::string_view> ChooseBackend(std::string_view choice, std::string_view helper_path) {
  // Lower-casing lets "Helper" or "AUTO" match.
  std::string c = rt::to_lower(choice);
  if (c == BackendInProcess) return BackendInProcess;
  if (c == BackendHelper) return BackendHelper;
  // Helper availability is checked at each call, so the answer for "auto" can change between
  // calls.
  if (c.empty() || c == BackendAuto) return HelperAvailable(helper_path) ? BackendHelper : BackendInProcess;
  // A TLS library, not a transport of this program: refused with what to choose instead.
  if (c == "openssl")
    return rt::fail(rt::errorf("tunnel: TLS backend {} is not built into this program; use {}, {} or {}", rt::quote(choice),
                               BackendAuto, BackendInProcess, BackendHelper));
  // The choice is quoted as given, not lower-cased.
  return rt::fail(rt::errorf("tunnel: unknown TLS backend {}", rt::quote(choice)));
}

rt::Result<rt::StreamPtr> DialTLS(const rt::Context& ctx, const DialParams& p) {
  auto backend = ChooseBackend(p.Backend, p.HelperPath);
  if (!backend) return rt::fail(backend.error());
  if (*backend == BackendHelper) {
    auto conn = DialHelper(ctx, p);
    if (!conn) return rt::fail(conn.error());
    return rt::StreamPtr(std::move(*conn));
  }
  // Only this path uses the address and the TLS fields here; the helper receives the whole
  // DialParams.
  auto conn = DialInProcessTLS(ctx, p.Gateway.DialAddress(), p.ServerName, p.Insecure, p.Timeout, p.MinVersion, p.MaxVersion,
                               p.CipherSuites);
  if (!conn) return rt::fail(conn.error());
  return rt::StreamPtr(std::move(*conn));
}

rt::Result<std::unique_ptr<rt::TlsStream>> DialInProcessTLS(const rt::Context& ctx, const std::string& address,
                                                             const std::string& server_name, bool insecure,
                                                             rt::Duration timeout, int min_version, int max_version,
                                                             const std::vector<uint16_t>& cipher_suites) {
  auto tcp = rt::dial_tcp(ctx, address, timeout);
  if (!tcp) return rt::fail(rt::wrap(tcp.error(), "tunnel: dial {}", address));
  // The whole dial, handshake included, ends at the context's deadline or after the timeout.
  std::optional<rt::TimePoint> deadline = ctx.deadline();
  if (!deadline && timeout > rt::Duration::zero()) deadline = rt::Clock::now() + timeout;
  rt::TlsOptions opts;
  opts.server_name = server_name;
  opts.insecure = insecure;
  opts.min_version = min_version;
  opts.max_version = max_version;
  opts.cipher_ids = cipher_suites;
  // The gateways' RSA keys and SHA-1 signatures are below every modern level.
  opts.security_level = 0;
  // The clamp to at least one Duration unit keeps a deadline that has already passed from giving a
  // zero or negative handshake timeout.
  if (deadline) opts.handshake_timeout = std::max(*deadline - rt::Clock::now(), rt::Duration(1));
  auto tls = rt::TlsStream::client(ctx, std::move(*tcp), opts);
  if (!tls) return rt::fail(rt::wrap(tls.error(), "tunnel: TLS handshake"));
  (*tls)->set_deadline(deadline);
  return std::move(*tls);
}

}  // namespace vone::tunnel
