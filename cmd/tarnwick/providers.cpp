#include "cmd/tarnwick/app.hpp"
#include "pkg/providers/h3c/provider.hpp"
#include "pkg/providers/vone/provider.hpp"

namespace cmd::tarnwick {

Providers BuildProviders() {
  Providers p;
  // Order matters: it is the order of the window's selector and of the headless search.
  // DPTech and TopSec VONE join before and after H3C as their stacks land.
  p.push_back(providers::h3c::New());
  p.push_back(providers::vone::New());
  return p;
}

}  // namespace cmd::tarnwick
