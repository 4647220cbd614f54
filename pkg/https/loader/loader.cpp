// The program's web calls: its companion library, loaded while a client has a session.
#include "pkg/https/web.hpp"
#include "pkg/rt/companion.hpp"

namespace https {

rt::Result<WebLibrary> OpenWeb() {
  // Every open counts: the library stays mapped while any client holds a session, and goes
  // with the last one.
  auto lib = rt::open_companion("https", WebLibraryName, WebEntryName);
  if (!lib) return rt::fail(lib.error());
  auto* calls = *static_cast<const WebCalls* const*>((*lib)->entry());
  if (!calls) return rt::fail(rt::errorf("https: {} has no {}", WebLibraryName, WebEntryName));
  return WebLibrary{calls, std::move(*lib)};
}

}  // namespace https
