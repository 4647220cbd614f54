/*
 * The cancel callback and the destructor share a locked slot; clearing its pointer on destruction
 * stops any later callback from closing the stream.
 */
#include "pkg/userspace/conn.hpp"


namespace userspace {

CloseOnCancel::CloseOnCancel(const rt::Context& ctx, rt::Stream& s) : slot_(std::make_shared<Slot>()) {
  slot_->S = &s;
  reg_ = ctx.on_cancel([slot = slot_] {
    std::lock_guard lk(slot->Mu);
    if (slot->S) slot->S->close();
  });
}

CloseOnCancel::~CloseOnCancel() {
  reg_.reset();
  std::lock_guard lk(slot_->Mu);
  slot_->S = nullptr;
}

}  // namespace userspace
