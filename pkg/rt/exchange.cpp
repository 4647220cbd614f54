/*
 * Arms a stream deadline and a close-on-cancel for one exchange; destruction drops the
 * registration, then clears the deadline.
 */
#include "pkg/rt/exchange.hpp"

namespace rt {

ExchangeScope::ExchangeScope(const Context& ctx, Stream& s, Duration timeout) : s_(s) {
  auto dl = ctx.deadline();
  s_.set_deadline(dl ? *dl : Clock::now() + timeout);
  reg_ = ctx.on_cancel([this] { s_.close(); });
}

ExchangeScope::~ExchangeScope() {
  reg_.reset();
  s_.set_deadline(std::nullopt);
}

}  // namespace rt
