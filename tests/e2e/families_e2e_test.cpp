// What every gateway family does end to end, as one table: each behaviour below runs for
// every family, in userspace mode (curl through the local proxies) and in TUN mode (the
// kernel's own TCP through the TUN interface), each case in a namespace of its own. What a
// family does differently is a field of its row; a behaviour a family's client does not have
// is left out for it with the reason.
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/wait.hpp"

namespace e2e {
namespace {

enum class Mode { Userspace, Tun };

class FamilyE2E;

// A family's row: what its client does in each behaviour. Fields left out take the value
// most families have.
struct FamilyRow {
  const char* Name;  // the provider and the simulator's family
  std::vector<std::string> GatewayArgs = {};          // the simulator's options beyond the common ones
  std::map<std::string, std::string> Fields = {};     // profile fields beyond the network mode's
  bool NamesThroughTunnel = true;  // the engine resolves names with the DNS servers the gateway hands out
  uint64_t UserspaceDownload = 8 * 1024 * 1024;  // bytes of the long transfer through the proxies
  int TunMtu = 1400;
  size_t UpStates = 0;  // "[state] " lines once up (0: not fixed for this family)
  // The resolver calls once the TUN interface is up: exactly these, or (Prefix) starting so.
  std::string TunDns = "";
  bool TunDnsPrefix = false;
  std::vector<std::string> LogoutEvents = {};  // the gateway's events of a logout at the end
  // The drops the session survives: the control command, its answer, whether traffic is
  // dead right after it, and the wait for the client to have its tunnel back (the n-th time).
  struct Drop {
    const char* Cmd;
    const char* Reply;
    bool DeadWhileDown;
    std::function<bool(FamilyE2E& t, size_t nth)> Back;
  };
  std::vector<Drop> Drops = {};
  std::vector<std::pair<std::string, size_t>> AfterDrops = {};  // client lines after all drops, and how many
  // A gateway that cannot be reached: the first state line starts so, within the bound; the
  // client says these lines on the way, and never one with UnreachableNever.
  std::string UnreachableState = "[state] error: ";
  std::chrono::seconds UnreachableWithin = 15s;
  std::vector<std::string> UnreachableSays = {};
  std::string UnreachableNever = "";
  // Leaving out: why the behaviour is not this family's (empty: it is).
  const char* GivesUpSkip = "";
  const char* SecondInterruptSkip = "";
};

using Param = std::tuple<const FamilyRow*, Mode>;

class FamilyE2E : public E2E, public ::testing::WithParamInterface<Param> {
 public:
  const FamilyRow& Row() const { return *std::get<0>(GetParam()); }
  bool Tun() const { return std::get<1>(GetParam()) == Mode::Tun; }
  using E2E::ClientOutput;
  using E2E::GetEvents;
  using E2E::WaitClientCount;
  using E2E::WaitEventCount;

 protected:
  void SetUp() override {
    E2E::SetUp();
    family_ = Row().Name;
  }

  // The gateway (with these control commands first), the tables before, then the client up
  // and carrying traffic.
  void Up(const std::vector<std::pair<std::string, std::string>>& commands = {}) {
    StartGateway(Row().GatewayArgs);
    Before();
    for (auto& [cmd, reply] : commands) ASSERT_EQ(Ctl(cmd), reply);
    Profile();
    StartClient();
    WaitUp();
  }
  void Before() {
    tables_before_ = Tables();
    addr_before_ = Addresses();
  }
  // The network as it was before the session: no interface, tables and addresses unchanged.
  void ExpectNothingLeft() const {
    EXPECT_TRUE(TunGone()) << "the TUN interface outlived the session";
    EXPECT_EQ(Tables(), tables_before_);
    EXPECT_EQ(Addresses(), addr_before_);
  }
  // The simulator's certificate is its own.
  void Profile() {
    ProfileSpec p;
    p.Provider = Row().Name;
    p.Fields = Row().Fields;
    p.Fields["insecure"] = "true";
    p.Fields["tun_mode"] = Tun() ? "tun" : "userspace";
    if (Tun()) p.Fields["tun_name"] = TunName;
    WriteProfile(p);
  }
  // Up and carrying traffic: "connected", then the first page through the tunnel (some
  // families say "connected" before the proxies listen or the routes are in).
  void WaitUp() {
    ASSERT_TRUE(WaitClientLine("[state] connected", 30s)) << ClientOutput();
    bool flowed = testsupport::Eventually([&] { return Curl(PageArgs(), 5).status == 0; }, 20s, 200ms);
    ASSERT_TRUE(flowed) << ClientOutput();
  }
  // curl's way to the remote network in this mode.
  std::vector<std::string> Via() const {
    return Tun() ? std::vector<std::string>{"-x", ""} : std::vector<std::string>{"--socks5", "127.0.0.1:1080"};
  }
  std::vector<std::string> PageArgs() const {
    auto a = Via();
    a.push_back(std::string("http://") + Remote + "/");
    return a;
  }
  std::string Tables() const { return InNs({"ip", "route", "show", "table", "all"}).output; }
  std::string Addresses() const { return InNs({"ip", "addr"}).output; }
  bool TunGone() const { return InNs({"ip", "link", "show", "dev", TunName}).status != 0; }
  size_t StateLines() const { return CountLinesWith(ClientOutput(), "[state] "); }

  std::string tables_before_, addr_before_;
};

void PrintTo(const FamilyRow* f, std::ostream* os) { *os << f->Name; }
void PrintTo(Mode m, std::ostream* os) { *os << (m == Mode::Tun ? "tun" : "userspace"); }

std::string Name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param)->Name) + (std::get<1>(info.param) == Mode::Tun ? "_tun" : "_userspace");
}

// ---- the families ----

constexpr uint64_t TunDownload = 8 * 1024 * 1024;  // bytes of the long transfer through the interface

// H3C: the session is back once the client says so, after the gateway saw the tunnel end so.
std::function<bool(FamilyE2E&, size_t)> ReconnectedAfter(std::string reason) {
  return [reason](FamilyE2E& t, size_t nth) {
    return t.WaitClientCount("session: reconnected on attempt 1", nth, 30s) &&
           t.WaitEventCount("tunnel closed user=alice ip=198.18.0.10 reason=" + reason, 1, 1s);
  };
}

// VONE: the tunnel is back once the gateway saw the client confirm a new one.
bool TunnelOpenAgain(FamilyE2E& t, size_t nth) {
  return t.WaitEventCount("tunnel open user=alice ip=198.18.0.10", nth + 1, 30s);
}

const FamilyRow H3C{
    .Name = "h3c",
    .UserspaceDownload = 100 * 1024 * 1024,
    .UpStates = 1,
    .TunDns = "resolvectl dns tw0 198.18.0.1\n",
    .LogoutEvents = {"logout user=alice ip=198.18.0.10", "tunnel closed user=alice ip=198.18.0.10 reason=eof"},
    // An abrupt end of the connection, and the gateway's own close frame: the session comes
    // back with the same cookie, on the first attempt.
    .Drops = {{"drop", "ok dropped=1", false, ReconnectedAfter("drop")},
              {"close", "ok closed=1", false, ReconnectedAfter("close")}},
    .AfterDrops = {{"session: tunnel dropped (", 2}, {"); reconnecting", 2}, {"pump: server closed the connection", 1}},
    // A refused connection is not retried.
    .UnreachableState = "[state] error: control: GET /client_getinfo.cgi: ",
    .UnreachableSays = {"control: index probe failed: control: GET /svpn/index.cgi: "},
    .UnreachableNever = "session: ",
};

const FamilyRow DPTech{
    .Name = "dptech",
    // The engine of this family is given no DNS servers: names do not resolve through the tunnel.
    .NamesThroughTunnel = false,
    .TunDns = "",  // this family's client sets no resolver
    .LogoutEvents = {"logout user=alice ip=198.18.0.10", "tunnel down user=alice ip=198.18.0.10 reason=logout"},
    // Datagrams are lost both ways for a while and the session stays: traffic comes back by
    // itself once the loss is over.
    .Drops = {{"drop 5", "ok dropped=1 seconds=5", true,
               [](FamilyE2E& t, size_t nth) { return t.WaitEventCount("drop over", nth, 15s); }}},
    .UnreachableWithin = 75s,  // three login attempts, 20 s apart
    .GivesUpSkip = "a keep-alive that fails for any reason but an expired session is logged and the session "
                   "stays connected",
};

const FamilyRow Vone{
    .Name = "vone",
    .GatewayArgs = {"--captcha", "off"},
    .Fields = {{"tls_backend", "builtin"}},
    .TunMtu = 1300,
    .UpStates = 1,
    .TunDns = "resolvectl dns tw0 198.18.0.1",
    .TunDnsPrefix = true,
    .LogoutEvents = {"logout user=alice ip=198.18.0.10", "tunnel closed user=alice ip=198.18.0.10 reason="},
    // The connection ends abruptly, or with the error that asks for a new tunnel only: the
    // tunnel comes back in the same web session.
    .Drops = {{"drop", "ok dropped=1", false, TunnelOpenAgain}, {"close", "ok closed=1", false, TunnelOpenAgain}},
    .AfterDrops = {{"tunnel: disconnected: ", 2}},
    .UnreachableNever = "tunnel: ",
    .GivesUpSkip = "the supervisor never gives up: it dials again with a back-off of up to 32 s for as long as "
                   "the session lives",
};

// ---- the behaviours ----

// The remote network through the tunnel: pages by address (and by name where the gateway's
// name server is used), a long transfer checked byte for byte, the network configuration
// in TUN mode; then Ctrl-C logs out at the gateway, reports "disconnected" last and leaves
// the routing tables and addresses as they were.
TEST_P(FamilyE2E, TrafficThroughTheTunnelThenLogoutAtTheEnd) {
  const auto& f = Row();
  ASSERT_NO_FATAL_FAILURE(Up());
  const std::string index = std::string("<br>Your tunnel address: ") + KClientIp;

  if (!Tun()) {
    auto out = ClientOutput();
    EXPECT_NE(out.find("userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:1080"), std::string::npos) << out;
    EXPECT_NE(out.find("userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:8080"), std::string::npos) << out;
    std::vector<PageCase> cases = {
        {"SOCKS5 by address", {"--socks5", "127.0.0.1:1080", "http://198.18.0.1/"}, "198.18.0.1"},
        {"HTTP proxy", {"-x", "http://127.0.0.1:8080", "http://198.18.0.1/"}, "198.18.0.1"},
        {"HTTP CONNECT", {"-p", "-x", "http://127.0.0.1:8080", "http://198.18.0.1/"}, "198.18.0.1"},
    };
    // Names exist only in the simulator's name server, so a page by name proves that the
    // engine resolved it through the tunnel. Both listeners answer both protocols.
    if (f.NamesThroughTunnel) {
      cases.push_back({"SOCKS5 by name", {"--socks5-hostname", "127.0.0.1:1080", "http://intranet.demo/"}, "intranet.demo"});
      cases.push_back(
          {"socks5h on the HTTP port", {"-x", "socks5h://127.0.0.1:8080", "http://www.intranet.demo/"}, "www.intranet.demo"});
      cases.push_back(
          {"HTTP CONNECT by name", {"-p", "-x", "http://127.0.0.1:1080", "http://files.intranet.demo/"}, "files.intranet.demo"});
    }
    ExpectPages(cases);
    if (f.NamesThroughTunnel) {
      EXPECT_TRUE(WaitEvent("dns query name=www.intranet.demo rcode=0 answers=1 client=198.18.0.10", 5s)) << GetEvents();
    }
    // Plain forward requests: two URLs on one kept-alive proxy connection.
    auto r = Curl({"-x", "http://127.0.0.1:8080", "-w", "%{http_code} %{num_connects}\\n", "-o", dir_->File("page"), "-o",
                   dir_->File("small"), "http://198.18.0.1/", "http://198.18.0.1/download/1000"},
                  30);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "200 1\n200 0\n");
    EXPECT_NE(ReadFile(dir_->File("page")).find("Host: 198.18.0.1" + index), std::string::npos);
    EXPECT_EQ(Sha256File(dir_->File("small")), Sha256Content(1000));
    EXPECT_EQ(ResolverCalls(), "") << "userspace mode must not touch any resolver";
  } else {
    auto link = InNs({"ip", "-o", "link", "show", "dev", TunName}).output;
    EXPECT_NE(link.find("mtu " + std::to_string(f.TunMtu)), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    auto addr = InNs({"ip", "-4", "-o", "addr", "show", "dev", TunName}).output;
    EXPECT_NE(addr.find(std::string("inet ") + KClientIp + "/24"), std::string::npos) << addr;
    auto routes = InNs({"ip", "route", "show", "dev", TunName}).output;
    EXPECT_NE(routes.find("198.18.0.0/15"), std::string::npos) << routes;
    // The DNS step comes last in the set-up.
    auto dns_set = [&] { return f.TunDnsPrefix ? ResolverCalls().rfind(f.TunDns, 0) == 0 : ResolverCalls() == f.TunDns; };
    EXPECT_TRUE(testsupport::Eventually(dns_set, 10s, 20ms)) << ResolverCalls();
    ExpectPages({{"by address through the interface", PageArgs(), Remote}});
  }

  // A long transfer through the whole chain: curl, the proxy or the kernel, the tunnel, the
  // simulator's stack and web site.
  const uint64_t size = Tun() ? TunDownload : f.UserspaceDownload;
  auto args = Via();
  for (const char* a : {"-w", "%{http_code} %{size_download}", "-o"}) args.push_back(a);
  args.push_back(dir_->File("big"));
  args.push_back(std::string("http://") + Remote + "/download/" + std::to_string(size));
  auto t0 = std::chrono::steady_clock::now();
  auto r = Curl(args, 240);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "[ figure ] " << f.Name << (Tun() ? " TUN: " : " userspace: ") << size << " bytes in " << secs << " s\n";
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "200 " + std::to_string(size));
  EXPECT_EQ(Sha256File(dir_->File("big")), Sha256Content(size));
  EXPECT_EQ(CountLinesWith(ClientOutput(), "[state] error"), 0u) << ClientOutput();
  if (f.UpStates) {
    EXPECT_EQ(StateLines(), f.UpStates) << ClientOutput();
  }
  EXPECT_EQ(CountLinesWith(GetEvents(), "logout"), 0u) << GetEvents();

  EXPECT_EQ(StopClient(), 0);
  auto lines = SplitLines(ClientOutput());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(ClientOutput().find("[headless] disconnecting\u2026\n"), std::string::npos) << ClientOutput();
  EXPECT_EQ(lines.back(), "[state] disconnected") << ClientOutput();
  if (f.UpStates) {
    EXPECT_EQ(StateLines(), f.UpStates + 1) << ClientOutput();
  }
  for (auto& e : f.LogoutEvents) {
    EXPECT_TRUE(WaitEvent(e, 5s)) << e << "\n" << GetEvents();
  }
  auto status = Ctl("status");
  EXPECT_EQ(status.rfind(std::string("ok family=") + f.Name + " tunnels=0 sessions=0 addresses=-", 0), 0u) << status;
  ExpectNothingLeft();
}

// The tunnel goes down under the session, in each way the family's gateway has; the session
// gets it back by itself (no new state, no new login) and traffic flows again.
TEST_P(FamilyE2E, ReconnectsAfterTheTunnelDrops) {
  const auto& f = Row();
  ASSERT_NO_FATAL_FAILURE(Up());
  const size_t states = StateLines();
  size_t n = 0;
  for (auto& d : f.Drops) {
    SCOPED_TRACE(d.Cmd);
    n++;
    ASSERT_EQ(Ctl(d.Cmd), d.Reply);
    if (d.DeadWhileDown) {
      EXPECT_NE(Curl(PageArgs(), 2).status, 0) << "traffic while the tunnel is down";
    }
    ASSERT_TRUE(d.Back(*this, n)) << ClientOutput() << "\n---- events ----\n" << GetEvents();
    bool flowed = testsupport::Eventually([&] { return Curl(PageArgs(), 5).status == 0; }, 20s, 200ms);
    ASSERT_TRUE(flowed) << ClientOutput();
    ExpectTrafficFlows(Via());
  }
  EXPECT_EQ(StateLines(), states) << "a reconnect is not a new state:\n" << ClientOutput();
  EXPECT_EQ(CountLinesWith(ClientOutput(), "[state] error"), 0u) << ClientOutput();
  for (auto& [line, count] : f.AfterDrops) {
    EXPECT_EQ(CountLinesWith(ClientOutput(), line), count) << line;
  }
  EXPECT_EQ(CountLinesWith(GetEvents(), "login ok user=alice"), 1u) << GetEvents();
}

// Nothing listens where the profile points: the first login fails, the session reports the
// error and changes nothing; the runner still waits for the signal and ends normally.
TEST_P(FamilyE2E, UnreachableGatewayFailsAtTheFirstLogin) {
  const auto& f = Row();
  Before();
  Profile();
  auto t0 = std::chrono::steady_clock::now();
  StartClient();
  auto line = WaitClientLine("[state] error", f.UnreachableWithin + 10s);
  ASSERT_TRUE(line) << ClientOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, f.UnreachableWithin) << ClientOutput();
  EXPECT_EQ(line->rfind(f.UnreachableState, 0), 0u) << *line;
  auto out = ClientOutput();
  EXPECT_EQ(CountLinesWith(out, "[state] connected"), 0u) << out;
  for (auto& l : f.UnreachableSays) {
    EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
  }
  if (!f.UnreachableNever.empty()) {
    EXPECT_EQ(CountLinesWith(out, f.UnreachableNever), 0u) << out;
  }
  EXPECT_FALSE(client_->Wait(300ms)) << "the runner ended without a signal";
  EXPECT_EQ(StopClient(), 0);
  ExpectNothingLeft();
  EXPECT_EQ(ResolverCalls(), "");
}

// The gateway goes away for good in the middle of the session: the client tries again a
// bounded number of times, then reports the error and undoes what it set up.
TEST_P(FamilyE2E, GivesUpWhenTheGatewayStaysAway) {
  const auto& f = Row();
  if (*f.GivesUpSkip) GTEST_SKIP() << f.Name << ": " << f.GivesUpSkip;
  ASSERT_NO_FATAL_FAILURE(Up());

  auto t0 = std::chrono::steady_clock::now();
  StopGateway();
  // Six attempts, each after the fixed 5-second wait, each with a failed re-login.
  auto line = WaitClientLine("[state] error", 90s);
  ASSERT_TRUE(line) << ClientOutput();
  EXPECT_EQ(*line, "[state] error: session: reconnect failed after 6 attempts");
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 25s);
  auto out = ClientOutput();
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(CountLinesWith(out, "session: attempt " + std::to_string(i) + ": re-handshake failed: "), 1u) << out;
    EXPECT_EQ(CountLinesWith(out, "session: attempt " + std::to_string(i) + ": re-login failed: "), 1u) << out;
  }
  EXPECT_EQ(CountLinesWith(out, "session: attempt 7"), 0u) << out;
  EXPECT_NE(out.find("\nlogout: control: logout: "), std::string::npos) << out;
  // The session is over: what it set up is gone before the signal comes.
  EXPECT_TRUE(testsupport::Eventually([&] { return TunGone() && Tables() == tables_before_; }, 10s, 100ms))
      << Tables();
  ExpectNothingLeft();
  EXPECT_EQ(StopClient(), 0);
}

// The first Ctrl-C waits for the gateway to answer the logout; a second one ends the client
// at once, and the network configuration goes with it.
TEST_P(FamilyE2E, SecondInterruptEndsPromptlyAndLeavesNoRoute) {
  const auto& f = Row();
  if (*f.SecondInterruptSkip) GTEST_SKIP() << f.Name << ": " << f.SecondInterruptSkip;
  // Longer than the client's own limit on the logout, so only the second Ctrl-C can end it soon.
  ASSERT_NO_FATAL_FAILURE(Up({{"logout-delay 30", "ok logout-delay=30"}}));
  if (Tun()) {
    ASSERT_NE(Tables(), tables_before_);
  }

  ASSERT_EQ(::kill(client_->Pid(), SIGINT), 0);
  ASSERT_TRUE(WaitClientLine("[headless] disconnecting", 5s)) << ClientOutput();
  EXPECT_FALSE(client_->Wait(1500ms)) << "ended without waiting for the logout";
  ASSERT_EQ(::kill(client_->Pid(), SIGINT), 0);
  auto st = client_->Wait(4s);
  ASSERT_TRUE(st) << "still running after the second Ctrl-C";
  EXPECT_EQ(*st, 0);

  auto out = ClientOutput();
  EXPECT_NE(out.find("[headless] stopping now: the logout is abandoned\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[state] disconnected\n"), std::string::npos) << out;
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyE2E,
                         ::testing::Combine(::testing::Values(&DPTech, &H3C, &Vone),
                                            ::testing::Values(Mode::Userspace, Mode::Tun)),
                         Name);

}  // namespace
}  // namespace e2e
