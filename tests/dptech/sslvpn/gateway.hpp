#pragma once
// A scripted HTTPS gateway on loopback for the control client's tests: the simulator's TLS
// listener and HTTP reader, with every request recorded and answered by the test's route.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/tls.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/tls_server.hpp"

namespace dptest {

using tools::gatesim::HttpRequest;
using tools::gatesim::HttpResponse;

inline const rt::CertKey& GatewayCert() {
  static rt::CertKey ck = *rt::make_self_signed("gw.test", {"gw.test", "127.0.0.1"});
  return ck;
}

class ScriptedGateway {
 public:
  // An answer with status 0 closes the connection without a response.
  using Route = std::function<HttpResponse(const HttpRequest&)>;
  explicit ScriptedGateway(Route route) : route_(std::move(route)) {
    auto s = tools::gatesim::TlsServer::Start(
        "127.0.0.1:0", [this](const rt::Context& ctx, std::unique_ptr<rt::TlsStream> conn) { Serve(ctx, *conn); }, {}, {},
        GatewayCert());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }
  ~ScriptedGateway() { server_->Stop(); }

  std::string Port() const {
    auto a = server_->Address();
    return a.substr(a.rfind(':') + 1);
  }
  std::vector<HttpRequest> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  // "GET /path" of each request, in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& r : Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

 private:
  void Serve(const rt::Context& ctx, rt::TlsStream& conn) {
    auto stop = ctx.on_cancel([&conn] { conn.close(); });
    rt::BufferedStream bs(conn);
    for (;;) {
      auto line = bs.read_line(tools::gatesim::MaxHead);
      if (!line) return;
      auto req = tools::gatesim::ReadHttpRequest(bs, *line);
      if (!req) return;
      {
        std::lock_guard lk(mu_);
        reqs_.push_back(*req);
      }
      auto resp = route_(*req);
      if (resp.Status == 0) return;  // hang up without an answer
      bool keep = req->GetKeepAlive();
      if (!tools::gatesim::WriteHttpResponse(bs, resp, keep) || !keep) return;
    }
  }

  Route route_;
  std::mutex mu_;
  std::vector<HttpRequest> reqs_;
  std::unique_ptr<tools::gatesim::TlsServer> server_;
};

inline HttpResponse Answer(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

}  // namespace dptest
