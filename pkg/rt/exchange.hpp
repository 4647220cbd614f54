#pragma once
// Bounds one exchange on a stream, such as a tunnel handshake.
#include "pkg/rt/context.hpp"
#include "pkg/rt/stream.hpp"

namespace rt {

// The stream's deadline is set for the scope's life and cleared at its end, and the stream
// is closed if ctx ends meanwhile, so that a cancelled caller never waits out the deadline.
class ExchangeScope {
 public:
  // The deadline is ctx's own when it has one, else now + timeout.
  ExchangeScope(const Context& ctx, Stream& s, Duration timeout);
  ~ExchangeScope();
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;

 private:
  Stream& s_;
  CancelRegistration reg_;
};

}  // namespace rt
