#include "cmd/tarnwick/app.hpp"

namespace cmd::tarnwick {

Providers buildProviders() {
  Providers p;
  // Order matters: it is the order of the window's selector and of the headless search.
  // DPTech, H3C and TopSec VONE join here as their stacks land.
  return p;
}

}  // namespace cmd::tarnwick
