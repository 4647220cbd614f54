// The proxies on the engine's listeners: curl on loopback, connections through the
// in-process stack to the kernel behind a TUN device in a namespace.
#include "proxy_fixtures.hpp"
#include "pkg/userspace/engine.hpp"
#include "tools/netlab/netns.hpp"
#include "tests/support/root.hpp"
#include "tools/netlab/servers.hpp"

namespace proxytest {
namespace {

bool isServerPattern(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++)
    if (static_cast<uint8_t>(s[i]) != netlab::patternByte(i)) return false;
  return true;
}

TEST(ProxyEngine, CurlThroughTheInProcessStack) {
  TW_SKIP_UNLESS_ROOT();
  auto link = netlab::TunLink::create({.subnet = 7});
  ASSERT_TRUE(link) << link.error().message();
  auto& l = **link;
  auto web = netlab::KernelServer::start(l.ns(), l.peerIP() + ":80", netlab::KernelServer::Mode::Http);
  ASSERT_TRUE(web) << web.error().message();
  auto dns = netlab::DnsServer::start(l.ns(), l.peerIP());
  ASSERT_TRUE(dns) << dns.error().message();
  (*dns)->add("intranet.example", {198, 18, 7, 1});
  Origin local;  // on the host's own loopback, for the routed proxy's direct connections
  ASSERT_NE(local.port(), 0);
  auto data = randomBytes(1 << 20, 5);
  auto localUrl = local.addFile("l.bin", data);

  testsupport::LogRecorder log;
  userspace::Config cfg;
  cfg.Device = l.channel();
  cfg.IP = l.engineIP();
  cfg.PrefixLen = l.prefixLen();
  cfg.SOCKSAddr = "127.0.0.1:0";
  cfg.HTTPAddr = "127.0.0.1:0";
  cfg.RouteAddr = "127.0.0.1:0";
  cfg.RouteMatch = {"*.example"};
  cfg.DNS = {rt::IP::v4({198, 18, 7, 1})};
  cfg.Logf = log.sink();
  auto e = userspace::Engine::New(cfg);
  ASSERT_TRUE(e) << e.error().message();
  auto& engine = **e;
  ASSERT_FALSE(engine.Start(rt::Context::background()));
  TempDir out;

  // SOCKS5 with the name resolved through the tunnel's DNS.
  auto r = curl({"--socks5-hostname", engine.SOCKSAddr(), "http://intranet.example/bytes/3000000", "-o", out.file("s")});
  ASSERT_EQ(r.status, 0) << r.output << log.all();
  auto got = readFile(out.file("s"));
  EXPECT_EQ(got.size(), 3000000u);
  EXPECT_TRUE(isServerPattern(got));

  // Forward requests on one client connection, then a CONNECT tunnel on the other listener.
  r = curl({"-v", "-x", "http://" + engine.HTTPAddr(), "http://intranet.example/bytes/1000000", "-o", out.file("a"),
            "http://intranet.example/bytes/2000", "-o", out.file("b")});
  ASSERT_EQ(r.status, 0) << r.output << log.all();
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
  EXPECT_TRUE(readFile(out.file("a")).size() == 1000000 && isServerPattern(readFile(out.file("a"))));
  EXPECT_TRUE(readFile(out.file("b")).size() == 2000 && isServerPattern(readFile(out.file("b"))));
  r = curl({"-p", "-x", "http://" + engine.SOCKSAddr(), "http://" + l.peerIP() + "/bytes/500000", "-o", out.file("c")});
  ASSERT_EQ(r.status, 0) << r.output << log.all();
  EXPECT_TRUE(readFile(out.file("c")).size() == 500000 && isServerPattern(readFile(out.file("c"))));

  // The routed listener: the rule sends intranet.example into the tunnel, the rest goes direct.
  r = curl({"--socks5-hostname", engine.RouteAddr(), "http://intranet.example/bytes/4000", "-o", out.file("d")});
  ASSERT_EQ(r.status, 0) << r.output << log.all();
  EXPECT_TRUE(readFile(out.file("d")).size() == 4000 && isServerPattern(readFile(out.file("d"))));
  r = curl({"-x", "http://" + engine.RouteAddr(), localUrl, "-o", out.file("e")});
  ASSERT_EQ(r.status, 0) << r.output << log.all();
  EXPECT_TRUE(readFile(out.file("e")) == data);

  // An IPv6 destination cannot go through the tunnel: SOCKS reply code 5.
  auto addr = engine.SOCKSAddr();
  auto c = connectTo(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_TRUE(send(*c, std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + std::string(15, '\0') + std::string("\x01\x00\x50", 3)));
  EXPECT_EQ(readAll(*c), std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(log.WaitFor(R"(userspace: dial ::1:80: no IPv4 address for "::1")")) << log.all();
  engine.Close();
}

}  // namespace
}  // namespace proxytest
