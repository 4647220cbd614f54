#include "pkg/userspace/conn.hpp"


namespace userspace {

CloseOnCancel::CloseOnCancel(const rt::Context& ctx, rt::Stream& s) : slot_(std::make_shared<Slot>()) {
  slot_->s = &s;
  reg_ = ctx.on_cancel([slot = slot_] {
    std::lock_guard lk(slot->mu);
    if (slot->s) slot->s->close();
  });
}

CloseOnCancel::~CloseOnCancel() {
  reg_.reset();
  std::lock_guard lk(slot_->mu);
  slot_->s = nullptr;
}

}  // namespace userspace
