#pragma once
// A scripted TLS peer on loopback for the H3C tests: every accepted connection is served by
// the test's handler on its own thread, over TLS with a self-signed certificate (or raw TCP,
// for peers that never speak TLS).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/tls.hpp"

namespace testpeer {

inline const rt::CertKey& Cert() {
  static rt::CertKey ck = *rt::make_self_signed("gw.test", {"gw.test", "127.0.0.1"});
  return ck;
}

class Peer {
 public:
  using TlsHandler = std::function<void(rt::TlsStream&)>;
  using RawHandler = std::function<void(rt::FdStream&)>;

  // Serves TLS with cert().
  explicit Peer(TlsHandler h) : tls_(std::move(h)) { Start(); }
  // Serves plain TCP.
  explicit Peer(RawHandler h) : raw_(std::move(h)) { Start(); }
  ~Peer() { Stop(); }

  std::string Address() const { return ln_->address(); }
  std::string Port() const {
    auto a = Address();
    return a.substr(a.rfind(':') + 1);
  }
  int Accepted() const { return accepted_; }

  // Waits (bounded) until every handler that started has returned.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (finished_ == accepted_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Closes the listener and every connection, then waits for the handlers.
  void Stop() {
    if (!ln_) return;
    ln_->close();
    if (th_.joinable()) th_.join();
    {
      std::lock_guard lk(mu_);
      for (auto* s : live_) s->close();
    }
    conns_.clear();
  }

 private:
  void Start() {
    auto l = rt::TcpListener::listen("127.0.0.1:0");
    ln_ = std::move(*l);
    cfg_ = *rt::TlsServerConfig::from_pem(Cert());
    th_ = std::jthread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        accepted_++;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, tcp = std::move(*c)]() mutable { Serve(std::move(tcp)); });
      }
    });
  }

  void Serve(std::unique_ptr<rt::FdStream> tcp) {
    struct Done {
      std::atomic<int>& N;
      ~Done() { N++; }
    } done{finished_};
    if (raw_) {
      Track(tcp.get());
      raw_(*tcp);
      Untrack(tcp.get());
      return;
    }
    auto s = rt::TlsStream::server(rt::Context::background(), std::move(tcp), cfg_, std::chrono::seconds(5));
    if (!s) return;
    Track(s->get());
    tls_(**s);
    Untrack(s->get());
  }
  void Track(rt::Stream* s) {
    std::lock_guard lk(mu_);
    live_.push_back(s);
  }
  void Untrack(rt::Stream* s) {
    std::lock_guard lk(mu_);
    std::erase(live_, s);
  }

  TlsHandler tls_;
  RawHandler raw_;
  rt::TlsServerConfig cfg_;
  std::unique_ptr<rt::TcpListener> ln_;
  std::mutex mu_;
  std::vector<rt::Stream*> live_;
  std::vector<std::jthread> conns_;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::jthread th_;
};

// Reads until `delim` has been seen (inclusive) or the stream ends; at most `max` bytes.
inline std::string ReadUntil(rt::Stream& s, std::string_view delim, size_t max = 1 << 20) {
  std::string out;
  uint8_t b;
  while (out.size() < max) {
    auto n = s.read(rt::Bytes(&b, 1));
    if (!n) break;
    out += static_cast<char>(b);
    if (out.ends_with(delim)) break;
  }
  return out;
}

inline void WriteAll(rt::Stream& s, std::string_view data) { (void)s.write(data); }

}  // namespace testpeer
