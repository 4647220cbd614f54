#include "pkg/rt/context.hpp"

#include <thread>
#include <utility>

namespace rt {

namespace {
void forget_deadline(TimePoint at, uint64_t id);
}  // namespace

struct ContextState {
  using State = ContextState;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;
  uint64_t parent_reg = 0;
  // This context's entry with the deadline timer (0: none), withdrawn once the context ends
  // or goes, so that no timer waits for a deadline nobody needs.
  uint64_t timer_id = 0;
  TimePoint timer_at;

  // The callback that cancel is running right now (0: none), and on which thread.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable idle;

  ~ContextState() {
    if (timer_id != 0) forget_deadline(timer_at, timer_id);
  }

  void cancel(const Error& why) {
    uint64_t timer = 0;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      timer = std::exchange(timer_id, 0);
    }
    cv.notify_all();
    if (timer != 0) forget_deadline(timer_at, timer);
    // One callback at a time, each taken out under the lock: a registration removed in the
    // meantime never runs, and one removed while its callback runs waits for it (remove).
    std::unique_lock lk(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> cb = std::move(it->second);
      running = it->first;
      runner = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      cb();
      cb = nullptr;
      lk.lock();
      running = 0;
      idle.notify_all();
    }
    lk.unlock();
    if (parent) {
      // Drop our registration with the parent so long-lived parents do not collect dead children.
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parent_reg);
    }
  }

  uint64_t add(std::function<void()> cb, bool& ran_now) {
    std::unique_lock lk(mu);
    if (done) {
      lk.unlock();
      ran_now = true;
      cb();
      return 0;
    }
    ran_now = false;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(cb));
    return id;
  }

  void remove(uint64_t id) {
    std::unique_lock lk(mu);
    callbacks.erase(id);
    // What the callback uses may be destroyed as soon as its registration is gone, so a
    // callback still running on another thread is waited for (as std::stop_callback does).
    if (running == id && runner != std::this_thread::get_id()) idle.wait(lk, [&] { return running != id; });
  }
};


namespace {

// One thread fires every deadline in the process, and only while one is pending: contexts
// with deadlines are rare and few, and a process with none keeps no thread for them. The
// thread leaves when nothing is left to wait for; the next deadline's add, or the owner's
// destructor at exit, joins it.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }

  ~DeadlineTimer() {
    std::jthread last;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      last = std::move(thread_);
    }
    cv_.notify_all();
  }

  // Called with the state's lock held, so the entry is known to the state before it can fire.
  uint64_t add(TimePoint at, std::weak_ptr<Context::State> s) {
    std::jthread finished;  // joined after the lock is let go: it is past its last use of it
    std::lock_guard lk(mu_);
    uint64_t id = next_id_++;
    q_.emplace(std::pair(at, id), std::move(s));
    if (!running_ && !stopping_) {
      finished = std::move(thread_);
      running_ = true;
      thread_ = std::jthread([this] { loop(); });
    }
    cv_.notify_all();
    return id;
  }

  void forget(TimePoint at, uint64_t id) {
    std::lock_guard lk(mu_);
    if (q_.erase(std::pair(at, id)) != 0) cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stopping_ && !q_.empty()) {
      auto it = q_.begin();
      // A copy: the entry may go while the wait lets go of the lock.
      const TimePoint at = it->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto w = std::move(it->second);
      q_.erase(it);
      lk.unlock();
      if (auto s = w.lock()) s->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<Context::State>> q_;
  uint64_t next_id_ = 1;
  bool running_ = false;
  bool stopping_ = false;
  std::jthread thread_;
};

// Made while the program starts, so that it is destroyed after every owner of tasks created
// later (the session task list joins its tasks at exit, and they may still set deadlines).
[[maybe_unused]] const bool TimerMadeEarly = (DeadlineTimer::get(), true);

void forget_deadline(TimePoint at, uint64_t id) { DeadlineTimer::get().forget(at, id); }

}  // namespace

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) { o.id_ = 0; }
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
CancelRegistration::~CancelRegistration() { reset(); }
void CancelRegistration::reset() {
  if (id_ != 0) {
    if (auto s = st_.lock()) s->remove(id_);
  }
  id_ = 0;
  st_.reset();
}

Context Context::background() {
  static std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::wait_until(TimePoint t) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

bool Context::wait_for(Duration d) const { return wait_until(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

CancelRegistration Context::on_cancel(std::function<void()> cb) const {
  CancelRegistration r;
  bool ran = false;
  uint64_t id = s_->add(std::move(cb), ran);
  if (!ran) {
    r.st_ = s_;
    r.id_ = id;
  }
  return r;
}

std::pair<Context, std::function<void()>> Context::with_cancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
  }
  child->parent = s_;
  std::weak_ptr<State> w = child;
  bool ran = false;
  uint64_t id = s_->add(
      [w, parent = std::weak_ptr<State>(s_)] {
        if (auto c = w.lock()) {
          Error why = ErrCanceled;
          if (auto p = parent.lock()) {
            std::lock_guard lk(p->mu);
            why = p->err;
          }
          c->cancel(why);
        }
      },
      ran);
  child->parent_reg = id;
  std::function<void()> cancel = [w] {
    if (auto c = w.lock()) c->cancel(ErrCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, std::function<void()>> Context::with_deadline(TimePoint t) const {
  auto [c, cancel] = with_cancel();
  bool expired = Clock::now() >= t;
  {
    std::lock_guard lk(c.s_->mu);
    if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
    if (!expired && !c.s_->done) {
      c.s_->timer_at = t;
      c.s_->timer_id = DeadlineTimer::get().add(t, c.s_);
    }
  }
  if (expired) c.s_->cancel(ErrDeadlineExceeded);
  return {c, cancel};
}

std::pair<Context, std::function<void()>> Context::with_timeout(Duration d) const { return with_deadline(Clock::now() + d); }

TimePoint Context::deadline_or(Duration d) const {
  auto t = Clock::now() + d;
  auto dl = deadline();
  return dl && *dl < t ? *dl : t;
}

bool sleep(const Context& ctx, Duration d) { return !ctx.wait_for(d); }

}  // namespace rt
