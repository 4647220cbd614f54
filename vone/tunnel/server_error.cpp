/*
 * Maps a gateway error code to its text and to whether a new login is needed, by a linear search
 * of a small fixed table. It also wraps the code in an rt::Error whose typed payload is the
 * ServerError, so callers can read the code back.
 */
#include "vone/tunnel/server_error.hpp"

#include "vone/tunnel/frame.hpp"

namespace vone::tunnel {

namespace {

struct Known {
  uint32_t Code;
  bool Relogin;
  std::string_view Text;
};

// The codes are not contiguous; any code missing here gets the unknown message and no re-login.
constexpr Known KnownCodes[] = {
    {39, true, "SessionID is invalid; the VPN tunnel is closed"},
    {40, false, "server could not allocate an IP from the pool; the VPN tunnel is closed"},
    {41, false, "server could not fetch the client ACL rules; the VPN tunnel is closed"},
    {42, true, "the server kicked this client off the VPN (e.g. a concurrent login); the VPN tunnel is closed"},
    {45, false, "server failed to obtain a DHCP address; the VPN tunnel is closed"},
    {50, true, "client connection timed out on the server; the VPN tunnel is closed"},
    {51, false, "server failed to resolve the DNS domain list; the VPN tunnel is closed"},
    {52, true, "reconnect virtual IP is invalid; the tunnel will drop and reconnect"},
    {53, false, "server is busy and cannot handle the request; the VPN tunnel is closed"},
    {56, false, "cluster failover; the VPN tunnel is closed"},
    {57, true, "login account is restricted; sign in with the bound account"},
};

// The table is small, so a linear scan is enough, and the first match wins.
const Known* Find(uint32_t code) {
  for (const auto& k : KnownCodes)
    if (k.Code == code) return &k;
  return nullptr;
}

}  // namespace

std::string_view ServerError::Message() const {
  const Known* k = Find(Code);
  return k ? k->Text : "unknown server error";
}

bool ServerError::RequiresRelogin() const {
  const Known* k = Find(Code);
  return k && k->Relogin;
}

rt::Error MakeServerError(uint32_t code) {
  ServerError e{code};
  // Code 42 gives "tunnel: server error 0x2a (42): the server kicked this client off…".
  return rt::Error::typed(e, fmt::format("tunnel: server error 0x{:02x} ({}): {}", code, code, e.Message()));
}

rt::Error ServerErrorFromPayload(std::span<const uint8_t> payload) {
  // A payload shorter than four bytes yields code 0, which is not in the table and therefore reads
  // as an unknown error.
  return MakeServerError(payload.size() >= 4 ? GetBe32(payload.data()) : 0);
}

}  // namespace vone::tunnel
