#pragma once
// The web library's calls over libcurl: linked into tests and tools, and the whole of the
// companion library the program loads (see pkg/https/web.hpp).
#include "pkg/https/web.hpp"

namespace https::curl {

extern const WebCalls Calls;

}  // namespace https::curl
