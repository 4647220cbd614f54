#pragma once
// The TLS connection the tunnel runs over. TopSec gateways speak only TLS 1.0 with RSA key
// exchange; the connection is made either in this process or by the helper program
// quillgate, and either way the tunnel gets one rt::Stream.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/gateway/address.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/rt/tls.hpp"

namespace vone::tunnel {

// Names of the transports, as the profile's tls_backend holds them (compared lower-cased).
inline constexpr std::string_view BackendAuto = "auto";
inline constexpr std::string_view BackendInProcess = "builtin";
inline constexpr std::string_view BackendHelper = "helper";
// What the window offers, in its order: only transports this program has.
inline constexpr std::string_view BackendChoices[] = {BackendAuto, BackendInProcess, BackendHelper};

struct DialParams {
  gateway::Address Gateway;  // dialled at its first looked-up address
  std::string ServerName;
  bool Insecure = false;
  rt::Duration Timeout{};
  int MinVersion = rt::TLS1_0;
  int MaxVersion = rt::TLS1_0;
  std::vector<uint16_t> CipherSuites = {0x002F, 0x0035, 0x000A, 0x0005};
  std::string Backend;     // "auto", "builtin" or "helper"; empty means "auto"
  std::string HelperPath;  // a given quillgate; empty to search for one
  // Receives the helper's standard-error lines; without one they go to our standard error.
  rt::Logf HelperLog;
};

// The one decision on the transport: "builtin" or "helper" for those choices, and for empty
// or "auto" the helper when one can be had. A choice this program has no transport for is
// an error ("tunnel: TLS backend %q ..." for a TLS library it does not carry, "tunnel:
// unknown TLS backend %q" otherwise). Choose once and pass the answer on, so that the
// transport logged is the transport dialled.
rt::Result<std::string_view> ChooseBackend(std::string_view choice, std::string_view helper_path);

rt::Result<rt::StreamPtr> DialTLS(const rt::Context& ctx, const DialParams& p);

// TCP bounded by the timeout and the context, then the TLS handshake with exactly the given
// versions and suites. The connection keeps the deadline the dial set; the caller replaces it.
rt::Result<std::unique_ptr<rt::TlsStream>> DialInProcessTLS(const rt::Context& ctx, const std::string& address,
                                                             const std::string& server_name, bool insecure,
                                                             rt::Duration timeout, int min_version, int max_version,
                                                             const std::vector<uint16_t>& cipher_suites);

}  // namespace vone::tunnel
