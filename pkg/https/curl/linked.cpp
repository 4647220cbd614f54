// Tests and tools: the web calls linked in, loaded with the program that runs them.
#include "pkg/https/curl/calls.hpp"

namespace https {

rt::Result<WebLibrary> OpenWeb() { return WebLibrary{&curl::Calls, nullptr}; }

}  // namespace https
