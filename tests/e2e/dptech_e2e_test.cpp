// What only the DPTech family does end to end (the behaviours every family has are the table
// in families_e2e_test.cpp): its files, the full tunnel, expiry, a stale cached session.
#include <signal.h>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

ProfileSpec DPTech(std::map<std::string, std::string> fields = {{"tun_mode", "userspace"}}) {
  ProfileSpec p;
  p.Provider = "dptech";
  fields["insecure"] = "true";  // the simulator's own certificate
  p.Fields = std::move(fields);
  return p;
}

class DPTechE2E : public E2E {
 protected:
  void StartDPTech(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--family", "dptech"};
    args.insert(args.end(), extra.begin(), extra.end());
    StartGateway(args);
  }
  // The adapter says "connecting" first when its first poll finds the login under way.
  void WaitDPTechConnected() { ASSERT_TRUE(WaitClientLine("[state] connected", 30s)) << ClientOutput(); }
  // Userspace mode says "connected" a second time once the proxies listen.
  void WaitProxies() {
    WaitDPTechConnected();
    ASSERT_TRUE(WaitClientLine("dptech userspace: SOCKS5 proxy on 127.0.0.1:1080", 20s)) << ClientOutput();
  }
  std::string Cache() const { return dir_->File("config/profiles/p-1.ini.session"); }
};

// The family's own files: the INI file written at connect, and the session cache, which a
// logout at the end removes (the table in families_e2e_test.cpp has the traffic).
TEST_F(DPTechE2E, LogoutAtTheEndRemovesTheSessionCache) {
  StartDPTech();
  WriteProfile(DPTech());
  StartClient();
  WaitProxies();
  EXPECT_TRUE(testsupport::FirstLineWith(ReadFile(dir_->File("config/profiles/p-1.ini")), "ForceLegacy=1"));
  EXPECT_EQ(::access(Cache().c_str(), F_OK), 0) << "no session cache while the session is up";

  EXPECT_EQ(StopClient(), 0);
  EXPECT_TRUE(WaitEvent("logout user=alice", 10s)) << GetEvents();
  EXPECT_NE(ClientOutput().find("[+] Session logged out successfully."), std::string::npos) << ClientOutput();
  EXPECT_FALSE(::access(Cache().c_str(), F_OK) == 0) << "the session cache outlived the logout";
}

TEST_F(DPTechE2E, TunModeFullTunnelLeavesTheTablesAsTheyWere) {
  // An uplink with a default route, which the full tunnel's halves win over; the gateway
  // (on loopback here) is pinned to the path it had.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up0p"},
           {"ip", "link", "set", "dev", "up0", "addrgenmode", "none"},
           {"ip", "link", "set", "dev", "up0p", "addrgenmode", "none"},
           {"ip", "addr", "add", "203.0.113.2/24", "dev", "up0"},
           {"ip", "link", "set", "up0", "up"},
           {"ip", "link", "set", "up0p", "up"},
           {"ip", "route", "add", "default", "via", "203.0.113.1", "dev", "up0"}})
    ASSERT_EQ(InNs(step).status, 0) << step[2];
  StartDPTech();
  auto tables_before = InNs({"ip", "route", "show", "table", "all"}).output;
  WriteProfile(DPTech({{"tun_mode", "tun"}, {"tun_name", TunName}, {"full_tunnel", "1"}}));
  StartClient();
  WaitDPTechConnected();
  ASSERT_TRUE(WaitClientLine("[+] Full-tunnel default route installed", 10s)) << ClientOutput();
  auto routes = InNs({"ip", "route"}).output;
  for (std::string want : {"0.0.0.0/1 dev tw0", "128.0.0.0/1 dev tw0", "127.0.0.1 dev lo",
                           "198.18.0.0/15 dev tw0"})
    EXPECT_NE(routes.find(want), std::string::npos) << want << " missing from:\n" << routes;
  // The kernel's own TCP reaches the remote network through the interface.
  ExpectTrafficFlows({"-x", ""});

  EXPECT_EQ(StopClient(), 0);
  EXPECT_TRUE(WaitEvent("logout user=alice", 10s)) << GetEvents();
  EXPECT_NE(InNs({"ip", "link", "show", "dev", TunName}).status, 0) << "the TUN interface outlived the session";
  EXPECT_EQ(InNs({"ip", "route", "show", "table", "all"}).output, tables_before);
}

TEST_F(DPTechE2E, ExpiryIsReportedAndEndsTheSession) {
  StartDPTech();
  WriteProfile(DPTech());
  StartClient();
  WaitProxies();
  ASSERT_EQ(Ctl("expire").rfind("ok expired=", 0), 0u);
  // The next web keep-alive (every 30 s) finds the session gone.
  auto line = WaitClientLine("[state] error", 45s);
  ASSERT_TRUE(line) << ClientOutput();
  EXPECT_NE(line->find("session timed out"), std::string::npos) << *line;
  EXPECT_FALSE(::access(Cache().c_str(), F_OK) == 0);
}

TEST_F(DPTechE2E, StaleCachedSessionIsLoggedOutOnTheNextConnect) {
  StartDPTech();
  WriteProfile(DPTech());
  StartClient();
  WaitProxies();
  // A client that dies without a word leaves its session on the gateway and in the cache.
  ASSERT_TRUE(client_->SignalAndWait(SIGKILL, 5s));
  ASSERT_EQ(::access(Cache().c_str(), F_OK), 0);
  EXPECT_FALSE(WaitEvent("logout user=alice", 1s));
  client_.reset();

  // The same log file goes on: the second run's lines come after the first's.
  StartClient();
  ASSERT_TRUE(WaitClientCount("dptech userspace: SOCKS5 proxy on 127.0.0.1:1080", 2, 30s)) << ClientOutput();
  EXPECT_TRUE(WaitEvent("logout user=alice", 5s)) << GetEvents();
  EXPECT_NE(ClientOutput().find("[+] Stale session logged out successfully."), std::string::npos) << ClientOutput();
  ExpectTrafficFlows();
  EXPECT_EQ(StopClient(), 0);
}

}  // namespace
}  // namespace e2e
