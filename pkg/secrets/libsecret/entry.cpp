// The companion library's one exported name: the program finds the keyring calls here.
#include "pkg/secrets/libsecret/keyring.hpp"

extern "C" {
__attribute__((visibility("default"))) extern const secrets::KeyringCalls* const TarnwickKeyring;
const secrets::KeyringCalls* const TarnwickKeyring = &secrets::libsecret::Calls;
}
