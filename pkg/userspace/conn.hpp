#pragma once
// Connection helpers shared by the proxy servers, the forward client and the routed dial.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/stream.hpp"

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
// both connections and returns once both copies have stopped. There is no half-close.
void Bridge(rt::Stream& a, rt::Stream& b);
// The same, with the second direction run by `pool` (a new thread when pool is null).
class TaskPool;
void Bridge(rt::Stream& a, rt::Stream& b, TaskPool* pool);

}  // namespace userspace
