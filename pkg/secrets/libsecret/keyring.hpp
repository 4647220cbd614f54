#pragma once
// The desktop keyring through libsecret: the keyring calls that tests and tools link in,
// and that the program loads from its companion library on the first keyring call.
#include "pkg/secrets/secrets.hpp"

namespace secrets::libsecret {

extern const KeyringCalls Calls;

}  // namespace secrets::libsecret
