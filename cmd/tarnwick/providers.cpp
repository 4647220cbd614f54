#include "cmd/tarnwick/app.hpp"
#include "pkg/providers/dptech/provider.hpp"
#include "pkg/providers/h3c/provider.hpp"
#include "pkg/providers/vone/provider.hpp"

namespace cmd::tarnwick {

Providers BuildProviders() {
  Providers p;
  // Order matters: it is the order of the window's selector and of the headless search.
  p.push_back(providers::dptech::New());
  p.push_back(providers::h3c::New());
  p.push_back(providers::vone::New());
  return p;
}

}  // namespace cmd::tarnwick
