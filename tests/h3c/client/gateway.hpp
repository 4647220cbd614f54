#pragma once
// A small H3C gateway for the client and adapter tests: the HTTPS control plane (index probe,
// gateway information, XML login, logout) and the NET_EXTEND tunnel on one TLS port, as a
// real gateway serves them. It records what it sees; the test steers the login outcome, the
// tunnel parameters, packets towards the client and dropped tunnel connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h3c/svpn/frame/frame.hpp"
#include "pkg/rt/text.hpp"
#include "tests/h3c/svpn/tls_peer.hpp"
#include "tests/support/ip_packets.hpp"
#include "tests/support/wait.hpp"

namespace testgw {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Bounded wait for something other threads bring about.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  return testsupport::Eventually(cond, limit);
}

struct Request {
  std::string method, path, head, body;
  std::string get(std::string_view name) const {
    for (auto& line : rt::split_any(head, "\r\n")) {
      auto c = line.find(':');
      if (c != std::string::npos && rt::to_lower(line.substr(0, c)) == rt::to_lower(name))
        return rt::trim(line.substr(c + 1));
    }
    return "";
  }
};

class Gateway {
 public:
  // The parameter lines of the n-th tunnel (counted from 0), between the status line and the
  // empty line of the handshake reply.
  using ParamsFn = std::function<std::string(int n)>;

  static std::string params(const std::string& ip, const std::string& extra = "") {
    return "IPADDRESS: " + ip + "\r\nSUBNETMASK: 24\r\nGATEWAY: 198.18.40.1\r\n" + extra;
  }

  Gateway() : peer_([this](rt::TlsStream& s) { serve(s); }) {}
  ~Gateway() { stop(); }

  std::string hostPort() const { return "127.0.0.1:" + peer_.port(); }
  std::string port() const { return peer_.port(); }

  // --- steering ---
  void setParams(ParamsFn f) {
    std::lock_guard lk(mu_);
    params_ = std::move(f);
  }
  void setLoginResult(std::string r) {
    std::lock_guard lk(mu_);
    loginResult_ = std::move(r);
  }
  // An empty path leaves the logout element out of the gateway information.
  void setLogoutURL(std::string u) {
    std::lock_guard lk(mu_);
    logoutURL_ = std::move(u);
  }
  // The logout request is answered with 500.
  void failLogouts(bool f) {
    std::lock_guard lk(mu_);
    failLogout_ = f;
  }
  // Login requests wait (at most 20 s) until released.
  void holdLogins(bool hold) {
    {
      std::lock_guard lk(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // The status line of the handshake reply ("HTTP/1.1 200 OK" unless set).
  void setTunnelStatus(std::string line) {
    std::lock_guard lk(mu_);
    tunnelStatus_ = std::move(line);
  }

  // --- observations ---
  int logins() {
    std::lock_guard lk(mu_);
    return loginCount_;
  }
  int heldLogins() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  std::vector<std::string> logoutCookies() {
    std::lock_guard lk(mu_);
    return logouts_;
  }
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  std::vector<std::string> handshakes() {
    std::lock_guard lk(mu_);
    return handshakes_;
  }
  std::vector<Bytes> packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  bool tunnelUp() {
    std::lock_guard lk(mu_);
    return current_ != nullptr;
  }

  // --- the tunnel ---
  bool sendPacket(const Bytes& pkt) {
    std::lock_guard lk(mu_);
    if (!current_) return false;
    return h3c::svpn::frame::WriteFrame(*current_, h3c::svpn::frame::TypePacket, h3c::svpn::frame::SubtypePacket, pkt)
        .has_value();
  }
  void dropTunnel() {
    std::lock_guard lk(mu_);
    if (current_) current_->close();
  }

  void stop() {
    holdLogins(false);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    peer_.stop();
  }

 private:
  static std::string response(int status, std::string_view reason, const std::vector<std::string>& headers,
                              std::string_view body) {
    std::string r = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    for (auto& h : headers) r += h + "\r\n";
    r += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    r += body;
    return r;
  }

  void serve(rt::TlsStream& s) {
    std::string head = testpeer::readUntil(s, "\r\n\r\n", 1 << 16);
    if (!head.ends_with("\r\n\r\n")) return;
    if (head.starts_with("NET_EXTEND")) return tunnel(s, head);

    Request r;
    r.head = head;
    auto first = rt::split_any(head.substr(0, head.find("\r\n")), " ");
    if (first.size() < 2) return;
    r.method = first[0];
    r.path = first[1];
    if (auto cl = r.get("Content-Length"); !cl.empty()) {
      r.body.resize(std::stoul(cl));
      if (!r.body.empty() &&
          !rt::read_full(s, rt::Bytes(reinterpret_cast<uint8_t*>(r.body.data()), r.body.size())))
        return;
    }
    {
      std::lock_guard lk(mu_);
      reqs_.push_back(r);
    }
    testpeer::writeAll(s, route(r));
    // Let the client read everything before the connection goes.
    uint8_t b;
    s.set_read_deadline(rt::Clock::now() + 2s);
    (void)s.read(rt::Bytes(&b, 1));
  }

  std::string route(const Request& r) {
    std::unique_lock lk(mu_);
    if (r.path == "/svpn/index.cgi") return response(200, "OK", {}, "index");
    if (r.path == "/client_getinfo.cgi") {
      std::string logout = logoutURL_.empty() ? "" : "<logout>" + logoutURL_ + "</logout>";
      return response(200, "OK", {},
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><gatewayinfo><auth><supportPassword>1"
                      "</supportPassword></auth><url><login>/_xml/login.cgi</login>" +
                          logout + "</url></gatewayinfo></data>");
    }
    if (r.path == "/_xml/login.cgi" && r.method == "POST") {
      waiting_++;
      cv_.wait_for(lk, 20s, [&] { return !hold_ || stopping_; });
      waiting_--;
      std::string cookie = fmt::format("ck{}", ++loginCount_);
      cookie_ = cookie;
      return response(200, "OK", {"Set-Cookie: svpnginfo=" + cookie + "; Path=/"},
                      "<?xml version=\"1.0\"?>\n<data><result>" + loginResult_ + "</result></data>");
    }
    if (!logoutURL_.empty() && r.path == logoutURL_) {
      // The first svpnginfo value of the Cookie line (the client's jar may repeat it).
      std::string cookie;
      for (auto& part : rt::split_any(r.get("Cookie"), ";")) {
        std::string p = rt::trim(part);
        if (p.starts_with("svpnginfo=")) {
          cookie = p.substr(10);
          break;
        }
      }
      logouts_.push_back(cookie);
      if (failLogout_) return response(500, "Internal Server Error", {}, "");
      return response(200, "OK", {}, "bye");
    }
    return response(404, "Not Found", {}, "");
  }

  void tunnel(rt::TlsStream& s, const std::string& head) {
    std::string cookie;
    for (auto& line : rt::split_any(head, "\r\n")) {
      if (rt::to_lower(line.substr(0, 7)) != "cookie:") continue;
      cookie = rt::trim(line.substr(7));
      if (cookie.starts_with("svpnginfo=")) cookie = cookie.substr(10);
    }
    std::string reply;
    {
      std::lock_guard lk(mu_);
      int n = static_cast<int>(handshakes_.size());
      handshakes_.push_back(head);
      // A cookie other than the latest login's is refused, as after a gateway restart.
      if (cookie != cookie_) {
        testpeer::writeAll(s, "HTTP/1.1 403 Forbidden\r\n\r\n");
        return;
      }
      reply = tunnelStatus_ + "\r\n";
      if (reply.find("200 OK") == std::string::npos) {
        testpeer::writeAll(s, reply + "\r\n");
        return;
      }
      reply += (params_ ? params_(n) : params("198.18.40.6")) + "\r\n";
      testpeer::writeAll(s, reply);
      current_ = &s;
    }
    for (;;) {
      auto f = h3c::svpn::frame::ReadFrame(s);
      if (!f) break;
      if (f->header.Type == h3c::svpn::frame::TypePacket) {
        std::lock_guard lk(mu_);
        packets_.push_back(std::move(f->payload));
      }
    }
    std::lock_guard lk(mu_);
    if (current_ == &s) current_ = nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  ParamsFn params_;
  std::string loginResult_ = "success";
  std::string logoutURL_ = "/_xml/logout.cgi";
  std::string tunnelStatus_ = "HTTP/1.1 200 OK";
  bool hold_ = false;
  bool failLogout_ = false;
  bool stopping_ = false;
  int waiting_ = 0;
  int loginCount_ = 0;
  std::string cookie_;
  std::vector<Request> reqs_;
  std::vector<std::string> logouts_;
  std::vector<std::string> handshakes_;
  std::vector<Bytes> packets_;
  rt::TlsStream* current_ = nullptr;
  testpeer::Peer peer_;  // last: its handlers use everything above
};

// IPv4 packets for the data-path checks.
using testsupport::checksum;
using testsupport::icmpEcho;
using testsupport::ip4;
using testsupport::ipv4Packet;
using testsupport::parse;
using testsupport::Seen;
using testsupport::udpPacket;

}  // namespace testgw
