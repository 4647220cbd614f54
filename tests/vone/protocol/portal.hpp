#pragma once
// A scripted web portal on loopback for the web client's tests: plain HTTP, or TLS 1.0
// with AES128-SHA only, as old gateways speak it. Each connection carries one request, so
// one task serves them in turn; every request is kept for checks.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/tls.hpp"
#include "tools/gatesim/http.hpp"

namespace vonetest {

using tools::gatesim::HttpRequest;
using tools::gatesim::HttpResponse;

class Portal {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  static std::unique_ptr<Portal> Start(bool old_tls, Handler h) {
    auto p = std::unique_ptr<Portal>(new Portal(std::move(h)));
    auto ln = rt::TcpListener::listen("127.0.0.1:0");
    if (!ln) return nullptr;
    p->ln_ = std::move(*ln);
    if (old_tls) {
      auto ck = rt::make_self_signed("localhost", {"localhost", "127.0.0.1"}, rt::KeyType::RSA);
      rt::TlsOptions o;
      o.min_version = o.max_version = rt::TLS1_0;
      o.cipher_list = "AES128-SHA";
      o.security_level = 0;
      auto cfg = ck ? rt::TlsServerConfig::from_pem(*ck, o) : rt::Result<rt::TlsServerConfig>(rt::fail(ck.error()));
      if (!cfg) return nullptr;
      p->tls_ = std::make_unique<rt::TlsServerConfig>(*cfg);
    }
    p->th_ = std::jthread([raw = p.get()] { raw->Serve(); });
    return p;
  }
  ~Portal() {
    ln_->close();
    th_.join();
  }

  // "127.0.0.1:port", to be put after a scheme.
  std::string HostPort() const { return ln_->address(); }
  std::vector<HttpRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The request paths (with their queries) in order.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (auto& r : Seen()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

 private:
  explicit Portal(Handler h) : handler_(std::move(h)) {}

  void Serve() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      rt::StreamPtr s = std::move(*c);
      if (tls_) {
        auto [ctx, cancel] = rt::Context::background().with_timeout(std::chrono::seconds(5));
        auto t = rt::TlsStream::server(ctx, std::unique_ptr<rt::FdStream>(static_cast<rt::FdStream*>(s.release())), *tls_);
        if (!t) continue;
        s = std::move(*t);
      }
      s->set_deadline(rt::Clock::now() + std::chrono::seconds(5));
      rt::BufferedStream br(*s);
      auto first = br.read_line(8192);
      if (!first) continue;
      auto req = tools::gatesim::ReadHttpRequest(br, *first);
      if (!req) continue;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(*req);
      }
      HttpResponse resp = handler_(*req);
      // Status 0 asks for a dropped connection.
      if (resp.Status != 0) (void)tools::gatesim::WriteHttpResponse(br, resp, false);
      s->close();
    }
  }

  Handler handler_;
  std::unique_ptr<rt::TcpListener> ln_;
  std::unique_ptr<rt::TlsServerConfig> tls_;
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
  std::jthread th_;
};

}  // namespace vonetest
