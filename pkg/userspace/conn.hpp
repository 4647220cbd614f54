#pragma once
// Connection helpers shared by the proxy servers, the forward client and the routed dial.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/userspace/async_stream.hpp"

namespace userspace {

// Closes a stream when a context ends. Unlike a bare on_cancel callback it never touches
// the stream after this guard is gone, even when the cancel races with the destruction.
class CloseOnCancel {
 public:
  CloseOnCancel(const rt::Context& ctx, rt::Stream& s);
  ~CloseOnCancel();
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  struct Slot {
    std::mutex Mu;
    rt::Stream* S;
  };
  std::shared_ptr<Slot> slot_;
  rt::CancelRegistration reg_;
};

// Copies bytes both ways until either direction ends (end of stream or error), then closes
// both connections and returns once both copies have stopped. There is no half-close. One
// task on the loop; the second direction runs beside it.
Awaitable<> Bridge(Loop& loop, AsyncStream& a, AsyncStream& b);

}  // namespace userspace
