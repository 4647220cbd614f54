// The proxies on the engine's listeners: curl on loopback, connections through the
// in-process stack to the kernel behind a TUN device in a namespace.
#include "proxy_fixtures.hpp"
#include "pkg/userspace/engine.hpp"
#include "tools/netlab/netns.hpp"
#include "tests/support/root.hpp"
#include "tools/netlab/servers.hpp"

namespace proxytest {
namespace {

bool IsServerPattern(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++)
    if (static_cast<uint8_t>(s[i]) != netlab::PatternByte(i)) return false;
  return true;
}

TEST(ProxyEngine, CurlThroughTheInProcessStack) {
  TW_SKIP_UNLESS_ROOT();
  auto link = netlab::TunLink::Create({.Subnet = 7});
  ASSERT_TRUE(link) << link.error().message();
  auto& l = **link;
  auto web = netlab::KernelServer::Start(l.Ns(), l.PeerIp() + ":80", netlab::KernelServer::Mode::Http);
  ASSERT_TRUE(web) << web.error().message();
  auto dns = netlab::DnsServer::Start(l.Ns(), l.PeerIp());
  ASSERT_TRUE(dns) << dns.error().message();
  (*dns)->Add("intranet.example", {198, 18, 7, 1});
  Origin local;  // on the host's own loopback, for the routed proxy's direct connections
  ASSERT_NE(local.Port(), 0);
  auto data = RandomBytes(1 << 20, 5);
  auto local_url = local.AddFile("l.bin", data);

  testsupport::LogRecorder log;
  userspace::Config cfg;
  cfg.Device = l.GetChannel();
  cfg.IP = l.EngineIp();
  cfg.PrefixLen = l.PrefixLen();
  cfg.SOCKSAddr = "127.0.0.1:0";
  cfg.HTTPAddr = "127.0.0.1:0";
  cfg.RouteAddr = "127.0.0.1:0";
  cfg.RouteMatch = {"*.example"};
  cfg.DNS = {rt::IP::v4({198, 18, 7, 1})};
  cfg.Logf = log.Sink();
  auto e = userspace::Engine::New(cfg);
  ASSERT_TRUE(e) << e.error().message();
  auto& engine = **e;
  ASSERT_FALSE(engine.Start(rt::Context::background()));
  TempDir out;

  // SOCKS5 with the name resolved through the tunnel's DNS.
  auto r = Curl({"--socks5-hostname", engine.SOCKSAddr(), "http://intranet.example/bytes/3000000", "-o", out.File("s")});
  ASSERT_EQ(r.status, 0) << r.output << log.All();
  auto got = ReadFile(out.File("s"));
  EXPECT_EQ(got.size(), 3000000u);
  EXPECT_TRUE(IsServerPattern(got));

  // Forward requests on one client connection, then a CONNECT tunnel on the other listener.
  r = Curl({"-v", "-x", "http://" + engine.HTTPAddr(), "http://intranet.example/bytes/1000000", "-o", out.File("a"),
            "http://intranet.example/bytes/2000", "-o", out.File("b")});
  ASSERT_EQ(r.status, 0) << r.output << log.All();
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
  EXPECT_TRUE(ReadFile(out.File("a")).size() == 1000000 && IsServerPattern(ReadFile(out.File("a"))));
  EXPECT_TRUE(ReadFile(out.File("b")).size() == 2000 && IsServerPattern(ReadFile(out.File("b"))));
  r = Curl({"-p", "-x", "http://" + engine.SOCKSAddr(), "http://" + l.PeerIp() + "/bytes/500000", "-o", out.File("c")});
  ASSERT_EQ(r.status, 0) << r.output << log.All();
  EXPECT_TRUE(ReadFile(out.File("c")).size() == 500000 && IsServerPattern(ReadFile(out.File("c"))));

  // The routed listener: the rule sends intranet.example into the tunnel, the rest goes direct.
  r = Curl({"--socks5-hostname", engine.RouteAddr(), "http://intranet.example/bytes/4000", "-o", out.File("d")});
  ASSERT_EQ(r.status, 0) << r.output << log.All();
  EXPECT_TRUE(ReadFile(out.File("d")).size() == 4000 && IsServerPattern(ReadFile(out.File("d"))));
  r = Curl({"-x", "http://" + engine.RouteAddr(), local_url, "-o", out.File("e")});
  ASSERT_EQ(r.status, 0) << r.output << log.All();
  EXPECT_TRUE(ReadFile(out.File("e")) == data);

  // An IPv6 destination cannot go through the tunnel: SOCKS reply code 5.
  auto addr = engine.SOCKSAddr();
  auto c = ConnectTo(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_TRUE(Send(*c, std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + std::string(15, '\0') + std::string("\x01\x00\x50", 3)));
  EXPECT_EQ(ReadAll(*c), std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(log.WaitFor(R"(userspace: dial ::1:80: no IPv4 address for "::1")")) << log.All();
  engine.Close();
}

}  // namespace
}  // namespace proxytest
