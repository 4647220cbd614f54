// The companion library's one exported name: the program finds the web calls here.
#include "pkg/https/curl/calls.hpp"

extern "C" {
__attribute__((visibility("default"))) extern const https::WebCalls* const TarnwickWeb;
const https::WebCalls* const TarnwickWeb = &https::curl::Calls;
}
