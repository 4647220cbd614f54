#include "cmd/tarnwick/app.hpp"
#include "dptech/provider/provider.hpp"
#include "h3c/provider/provider.hpp"
#include "vone/provider/provider.hpp"

namespace cmd::tarnwick {

Providers BuildProviders() {
  Providers p;
  // Order matters: it is the order of the window's selector and of the headless search.
  p.push_back(dptech::provider::New());
  p.push_back(h3c::provider::New());
  p.push_back(vone::provider::New());
  return p;
}

}  // namespace cmd::tarnwick
