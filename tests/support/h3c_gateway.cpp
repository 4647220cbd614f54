/*
 * Runs the simulator's H3C gateway inside the test process, with a capture backend as its remote
 * network and an interceptor over its web requests. Capture stores the packets the client sends
 * through the tunnel, and SendPacket delivers the test's packets to the newest attached link.
 * Intercept can hold logins, fail logouts, and refuse or answer tunnel requests. One mutex guards
 * these switches, and a condition variable wakes held logins.
 */
#include "tests/support/h3c_gateway.hpp"

#include <gtest/gtest.h>


namespace testsupport {

namespace gs = tools::gatesim;

// The remote network as the test sees it: what the client sends is kept, and the test's
// packets go to the newest attached client.
class H3CGateway::Capture : public gs::Backend {
 public:
  std::string Name() const override { return "capture"; }

  rt::Result<std::unique_ptr<gs::Link>> Attach(rt::IP, gs::Deliver deliver) override {
    std::lock_guard lk(mu_);
    // Each attach gets a new id and replaces current_ and deliver_, so only the newest link
    // receives the test's packets.
    auto link = std::make_unique<Link>(*this, ++next_);
    current_ = link->Id;
    deliver_ = std::move(deliver);
    return std::unique_ptr<gs::Link>(std::move(link));
  }
  void Stop() override {}

  bool Send(const Bytes& p) {
    std::lock_guard lk(mu_);
    if (!current_) return false;
    deliver_(p);
    return true;
  }
  bool Attached() {
    std::lock_guard lk(mu_);
    return current_ != 0;
  }
  std::vector<Bytes> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  struct Link : gs::Link {
    Link(Capture& c, int i) : Owner(c), Id(i) {}
    // Clears current_ and deliver_ only if this link is still the current one. Send then returns
    // false instead of calling into a link that is gone, and a newer link is left alone.
    ~Link() override {
      std::lock_guard lk(Owner.mu_);
      if (Owner.current_ == Id) {
        Owner.current_ = 0;
        Owner.deliver_ = nullptr;
      }
    }
    void Send(std::span<const uint8_t> p) override {
      std::lock_guard lk(Owner.mu_);
      // Every link, current or not, appends to the one shared list.
      Owner.sent_.emplace_back(p.begin(), p.end());
    }
    Capture& Owner;
    int Id;
  };

  std::mutex mu_;
  int next_ = 0, current_ = 0;
  gs::Deliver deliver_;
  std::vector<Bytes> sent_;
};

gs::Options H3CGateway::DefaultOptions() {
  gs::Options o;
  o.Accounts = {gs::Account{User, Password}};
  o.Net = *rt::Prefix::parse("198.18.40.0/24");
  o.Routes = {"198.18.40.0/24"};
  o.Keepalive = 0;
  return o;
}

H3CGateway::H3CGateway(gs::Options opts, std::optional<rt::CertKey> cert) {
  auto capture = std::make_unique<Capture>();
  capture_ = capture.get();
  Start(std::move(opts), std::move(capture), std::move(cert), [this](const gs::HttpRequest& r) { return Intercept(r); });
}

H3CGateway::~H3CGateway() {
  {
    std::lock_guard lk(mu_);
    // Set before the notify, so that any login held in Intercept stops waiting before the gateway
    // is stopped.
    stopping_ = true;
  }
  cv_.notify_all();
  Stop();
}

std::optional<gs::HttpResponse> H3CGateway::Intercept(const gs::HttpRequest& r) {
  std::unique_lock lk(mu_);
  if (r.Method == "NET_EXTEND") {
    // The count rises on every tunnel request, refused or not. So after one refused request, the
    // next call to params_ gets n = 1.
    int n = tunnels_++;
    if (tunnel_status_) return gs::HttpResponse{tunnel_status_, {}, ""};
    if (params_) return gs::HttpResponse{200, {}, params_(n)};
    return std::nullopt;
  }
  if (r.Path == "/_xml/login.cgi" && r.Method == "POST") {
    waiting_++;
    // Waits while hold_ is set, for at most 20 s. waiting_ counts the logins held here, so
    // HeldLogins can tell a test that one has arrived. Afterwards the login falls through to the
    // gateway's own answer.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !hold_ || stopping_; });
    waiting_--;
  }
  if (r.Path == "/_xml/logout.cgi" && fail_logout_) return gs::HttpResponse{500, {}, ""};
  return std::nullopt;
}

void H3CGateway::HoldLogins(bool hold) {
  {
    std::lock_guard lk(mu_);
    hold_ = hold;
  }
  cv_.notify_all();
}

void H3CGateway::FailLogouts(bool fail) {
  std::lock_guard lk(mu_);
  fail_logout_ = fail;
}

void H3CGateway::RefuseTunnels(int status) {
  std::lock_guard lk(mu_);
  tunnel_status_ = status;
}

void H3CGateway::SetParams(ParamsFn f) {
  std::lock_guard lk(mu_);
  params_ = std::move(f);
}

std::string H3CGateway::Params(const std::string& ip, const std::string& extra) {
  return "IPADDRESS: " + ip + "\r\nSUBNETMASK: 24\r\nGATEWAY: 198.18.40.1\r\n" + extra;
}

std::vector<std::string> H3CGateway::Handshakes() {
  std::vector<std::string> out;
  for (auto& r : Requests("NET_EXTEND", "/")) out.push_back(r.Body);
  return out;
}

namespace {

// The svpnginfo value of a request's cookies, in either handshake form ("Cookie:<value>" or
// "Cookie: svpnginfo=<value>").
std::string SessionCookie(const gs::HttpRequest& r) {
  if (auto c = r.GetCookie("svpnginfo")) return *c;
  return r.GetHeader("Cookie");
}

}  // namespace

std::vector<std::string> H3CGateway::TunnelCookies() {
  std::vector<std::string> out;
  for (auto& r : Requests("NET_EXTEND", "/")) out.push_back(SessionCookie(r));
  return out;
}

std::vector<std::string> H3CGateway::LogoutCookies() {
  std::vector<std::string> out;
  for (auto& r : Requests("GET", "/_xml/logout.cgi")) out.push_back(SessionCookie(r));
  return out;
}

// False while no link is attached.
bool H3CGateway::SendPacket(const Bytes& packet) { return capture_ && capture_->Send(packet); }

int H3CGateway::HeldLogins() {
  std::lock_guard lk(mu_);
  return waiting_;
}

std::vector<H3CGateway::Bytes> H3CGateway::Packets() { return capture_ ? capture_->Sent() : std::vector<Bytes>{}; }

bool H3CGateway::TunnelUp() { return capture_ && capture_->Attached(); }

}  // namespace testsupport
