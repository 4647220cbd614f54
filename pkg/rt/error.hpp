#pragma once
// Errors are values: a message, an optional wrapped cause and an optional typed payload.
// A default-constructed Error means "no error", like a nil error value, so that operations
// reporting "an error or none" can take and return it directly.
#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace rt {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : n_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr, nullptr})) {}
  // A complete message that also keeps `cause` inspectable (the %w of a format).
  Error(std::string text, const Error& cause)
      : n_(std::make_shared<Node>(Node{std::move(text), cause.n_, nullptr, nullptr})) {}

  // A value of type T travels with the error; rt::as<T> finds it through any wrapping.
  template <class T>
  static Error typed(T payload, std::string text, const Error& cause = {}) {
    Error e;
    e.n_ = std::make_shared<Node>(Node{std::move(text), cause.n_, std::make_shared<T>(std::move(payload)), &typeid(T)});
    return e;
  }

  explicit operator bool() const { return n_ != nullptr; }
  bool ok() const { return n_ == nullptr; }
  const std::string& message() const {
    static const std::string None = "<nil>";
    return n_ ? n_->text : None;
  }
  Error cause() const {
    Error c;
    if (n_) c.n_ = n_->cause;
    return c;
  }

  // Identity comparison, as with sentinel errors.
  bool same(const Error& o) const { return n_ == o.n_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* type;
  };
  std::shared_ptr<const Node> n_;

  friend bool is(const Error& err, const Error& target);
  template <class T>
  friend const T* as(const Error& err);
};

// True when `target` (a sentinel) is err or any of its causes.
inline bool is(const Error& err, const Error& target) {
  if (!target.n_) return !err.n_;
  for (auto n = err.n_; n; n = n->cause)
    if (n == target.n_) return true;
  return false;
}

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (auto n = err.n_; n; n = n->cause)
    if (n->type && *n->type == typeid(T)) return static_cast<const T*>(n->payload.get());
  return nullptr;
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// errorf("x %s", ...) in the fmt syntax: errorf("x {}", ...)
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// wrap(cause, "layer: doing {}", x) -> "layer: doing x: <cause>", cause kept inspectable.
template <class... A>
Error wrap(const Error& cause, fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...) + ": " + cause.message(), cause);
}

// Sentinels shared by the whole program.
extern const Error ErrEOF;               // end of stream
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrClosed;            // use of a closed stream or listener
extern const Error ErrTimeout;           // i/o deadline reached

// An errno value as an error, "<what>: <strerror>".
Error sys_error(std::string_view what, int err);

}  // namespace rt

template <>
struct fmt::formatter<rt::Error> : fmt::formatter<std::string> {
  auto format(const rt::Error& e, format_context& ctx) const { return fmt::formatter<std::string>::format(e.message(), ctx); }
};
