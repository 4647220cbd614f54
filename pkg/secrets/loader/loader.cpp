// The program's keyring calls: its companion library, loaded on the first call.
#include <mutex>
#include <optional>

#include "pkg/rt/companion.hpp"
#include "pkg/secrets/secrets.hpp"

namespace secrets {

rt::Result<const KeyringCalls*> OpenKeyring() {
  // Loaded once, the outcome kept either way: a library that is missing or refused stays
  // so for this process, and every call says why in the same words.
  static std::mutex mu;
  static std::optional<rt::Result<const KeyringCalls*>> loaded;
  std::lock_guard lk(mu);
  if (!loaded) {
    auto entry = rt::load_companion("secrets", KeyringLibraryName, KeyringEntryName);
    if (!entry)
      loaded = rt::fail(entry.error());
    else if (auto* calls = *static_cast<const KeyringCalls* const*>(*entry); calls)
      loaded = calls;
    else
      loaded = rt::fail(rt::errorf("secrets: {} has no {}", KeyringLibraryName, KeyringEntryName));
  }
  return *loaded;
}

}  // namespace secrets
