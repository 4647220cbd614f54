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
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  return testsupport::Eventually(cond, limit);
}

struct Request {
  std::string Method, Path, Head, Body;
  std::string Get(std::string_view name) const {
    for (auto& line : rt::split_any(Head, "\r\n")) {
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

  static std::string GetParams(const std::string& ip, const std::string& extra = "") {
    return "IPADDRESS: " + ip + "\r\nSUBNETMASK: 24\r\nGATEWAY: 198.18.40.1\r\n" + extra;
  }

  Gateway() : peer_([this](rt::TlsStream& s) { GetServe(s); }) {}
  ~Gateway() { Stop(); }

  std::string HostPort() const { return "127.0.0.1:" + peer_.Port(); }
  std::string Port() const { return peer_.Port(); }

  // --- steering ---
  void SetParams(ParamsFn f) {
    std::lock_guard lk(mu_);
    params_ = std::move(f);
  }
  void SetLoginResult(std::string r) {
    std::lock_guard lk(mu_);
    login_result_ = std::move(r);
  }
  // An empty path leaves the logout element out of the gateway information.
  void SetLogoutUrl(std::string u) {
    std::lock_guard lk(mu_);
    logout_url_ = std::move(u);
  }
  // The logout request is answered with 500.
  void FailLogouts(bool f) {
    std::lock_guard lk(mu_);
    fail_logout_ = f;
  }
  // Login requests wait (at most 20 s) until released.
  void HoldLogins(bool hold) {
    {
      std::lock_guard lk(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // The status line of the handshake reply ("HTTP/1.1 200 OK" unless set).
  void SetTunnelStatus(std::string line) {
    std::lock_guard lk(mu_);
    tunnel_status_ = std::move(line);
  }

  // --- observations ---
  int Logins() {
    std::lock_guard lk(mu_);
    return login_count_;
  }
  int HeldLogins() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  std::vector<std::string> LogoutCookies() {
    std::lock_guard lk(mu_);
    return logouts_;
  }
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  std::vector<std::string> Handshakes() {
    std::lock_guard lk(mu_);
    return handshakes_;
  }
  std::vector<Bytes> Packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  bool TunnelUp() {
    std::lock_guard lk(mu_);
    return current_ != nullptr;
  }

  // --- the tunnel ---
  bool SendPacket(const Bytes& pkt) {
    std::lock_guard lk(mu_);
    if (!current_) return false;
    return h3c::svpn::frame::WriteFrame(*current_, h3c::svpn::frame::TypePacket, h3c::svpn::frame::SubtypePacket, pkt)
        .has_value();
  }
  void DropTunnel() {
    std::lock_guard lk(mu_);
    if (current_) current_->close();
  }

  void Stop() {
    HoldLogins(false);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    peer_.Stop();
  }

 private:
  static std::string GetResponse(int status, std::string_view reason, const std::vector<std::string>& headers,
                              std::string_view body) {
    std::string r = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    for (auto& h : headers) r += h + "\r\n";
    r += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    r += body;
    return r;
  }

  void GetServe(rt::TlsStream& s) {
    std::string head = testpeer::ReadUntil(s, "\r\n\r\n", 1 << 16);
    if (!head.ends_with("\r\n\r\n")) return;
    if (head.starts_with("NET_EXTEND")) return GetTunnel(s, head);

    Request r;
    r.Head = head;
    auto first = rt::split_any(head.substr(0, head.find("\r\n")), " ");
    if (first.size() < 2) return;
    r.Method = first[0];
    r.Path = first[1];
    if (auto cl = r.Get("Content-Length"); !cl.empty()) {
      r.Body.resize(std::stoul(cl));
      if (!r.Body.empty() &&
          !rt::read_full(s, rt::Bytes(reinterpret_cast<uint8_t*>(r.Body.data()), r.Body.size())))
        return;
    }
    {
      std::lock_guard lk(mu_);
      reqs_.push_back(r);
    }
    testpeer::WriteAll(s, GetRoute(r));
    // Let the client read everything before the connection goes.
    uint8_t b;
    s.set_read_deadline(rt::Clock::now() + 2s);
    (void)s.read(rt::Bytes(&b, 1));
  }

  std::string GetRoute(const Request& r) {
    std::unique_lock lk(mu_);
    if (r.Path == "/svpn/index.cgi") return GetResponse(200, "OK", {}, "index");
    if (r.Path == "/client_getinfo.cgi") {
      std::string logout = logout_url_.empty() ? "" : "<logout>" + logout_url_ + "</logout>";
      return GetResponse(200, "OK", {},
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><gatewayinfo><auth><supportPassword>1"
                      "</supportPassword></auth><url><login>/_xml/login.cgi</login>" +
                          logout + "</url></gatewayinfo></data>");
    }
    if (r.Path == "/_xml/login.cgi" && r.Method == "POST") {
      waiting_++;
      cv_.wait_for(lk, 20s, [&] { return !hold_ || stopping_; });
      waiting_--;
      std::string cookie = fmt::format("ck{}", ++login_count_);
      cookie_ = cookie;
      return GetResponse(200, "OK", {"Set-Cookie: svpnginfo=" + cookie + "; Path=/"},
                      "<?xml version=\"1.0\"?>\n<data><result>" + login_result_ + "</result></data>");
    }
    if (!logout_url_.empty() && r.Path == logout_url_) {
      // The first svpnginfo value of the Cookie line (the client's jar may repeat it).
      std::string cookie;
      for (auto& part : rt::split_any(r.Get("Cookie"), ";")) {
        std::string p = rt::trim(part);
        if (p.starts_with("svpnginfo=")) {
          cookie = p.substr(10);
          break;
        }
      }
      logouts_.push_back(cookie);
      if (fail_logout_) return GetResponse(500, "Internal Server Error", {}, "");
      return GetResponse(200, "OK", {}, "bye");
    }
    return GetResponse(404, "Not Found", {}, "");
  }

  void GetTunnel(rt::TlsStream& s, const std::string& head) {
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
        testpeer::WriteAll(s, "HTTP/1.1 403 Forbidden\r\n\r\n");
        return;
      }
      reply = tunnel_status_ + "\r\n";
      if (reply.find("200 OK") == std::string::npos) {
        testpeer::WriteAll(s, reply + "\r\n");
        return;
      }
      reply += (params_ ? params_(n) : GetParams("198.18.40.6")) + "\r\n";
      testpeer::WriteAll(s, reply);
      current_ = &s;
    }
    for (;;) {
      auto f = h3c::svpn::frame::ReadFrame(s);
      if (!f) break;
      if (f->Header.Type == h3c::svpn::frame::TypePacket) {
        std::lock_guard lk(mu_);
        packets_.push_back(std::move(f->Payload));
      }
    }
    std::lock_guard lk(mu_);
    if (current_ == &s) current_ = nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  ParamsFn params_;
  std::string login_result_ = "success";
  std::string logout_url_ = "/_xml/logout.cgi";
  std::string tunnel_status_ = "HTTP/1.1 200 OK";
  bool hold_ = false;
  bool fail_logout_ = false;
  bool stopping_ = false;
  int waiting_ = 0;
  int login_count_ = 0;
  std::string cookie_;
  std::vector<Request> reqs_;
  std::vector<std::string> logouts_;
  std::vector<std::string> handshakes_;
  std::vector<Bytes> packets_;
  rt::TlsStream* current_ = nullptr;
  testpeer::Peer peer_;  // last: its handlers use everything above
};

// IPv4 packets for the data-path checks.
using testsupport::Checksum;
using testsupport::IcmpEcho;
using testsupport::Ip4;
using testsupport::Ipv4Packet;
using testsupport::Parse;
using testsupport::Seen;
using testsupport::UdpPacket;

}  // namespace testgw
