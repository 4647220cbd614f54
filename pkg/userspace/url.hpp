#pragma once
// The engine's proxies read URLs with the shared parser.
#include "pkg/url/url.hpp"

namespace userspace {

using url::ParseUrl;
using url::ResolveUrl;
using url::Url;

}  // namespace userspace
