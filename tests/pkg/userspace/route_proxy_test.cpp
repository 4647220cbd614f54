// The routed proxy end to end: curl as client, tinyproxy and dante as real fallback proxies,
// a recording "tunnel" dial to a server of its own.
#include <unistd.h>

#include "proxy_fixtures.hpp"
#include "pkg/userspace/route.hpp"

namespace proxytest {
namespace {

bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A fallback proxy daemon in the foreground, owned by this test and ended by its PID.
class Daemon {
 public:
  // `config` gets the port in place of {port} and the temp folder in place of {dir}.
  bool start(const std::string& program, const std::string& config, const std::function<std::vector<std::string>(std::string)>& argv) {
    for (int attempt = 0; attempt < 3; attempt++) {
      port_ = freePort();
      std::string text = config;
      for (std::string key : {"{port}", "{dir}"}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), key == "{port}" ? std::to_string(port_) : dir_.path());
      }
      writeFile(dir_.file("conf"), text);
      child_ = std::make_unique<Child>();
      auto args = argv(dir_.file("conf"));
      args.insert(args.begin(), program);
      if (!child_->start(args, dir_.file("stderr"))) return false;
      if (waitPort(port_, 10s)) return true;
      child_.reset();
    }
    return false;
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(dir_.file("log")) + readFile(dir_.file("stderr")); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

bool startTinyproxy(Daemon& d, const std::string& extra = "") {
  return d.start("/usr/bin/tinyproxy",
                 "Port {port}\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nMaxClients 100\nLogLevel Connect\n"
                 "LogFile \"{dir}/log\"\nPidFile \"{dir}/pid\"\n" + extra,
                 [](std::string conf) { return std::vector<std::string>{"-d", "-c", conf}; });
}

bool startDante(Daemon& d) {
  return d.start("/usr/sbin/danted",
                 "logoutput: {dir}/log\n"
                 "internal: 127.0.0.1 port = {port}\n"
                 "external: 127.0.0.1\n"
                 "socksmethod: none\nclientmethod: none\n"
                 "user.privileged: root\nuser.unprivileged: nobody\n"
                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n log: error connect }\n"
                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n log: error connect }\n",
                 [&](std::string conf) { return std::vector<std::string>{"-f", conf, "-p", d.dir().file("pid")}; });
}

// Stands for the VPN tunnel: a dial that records its destination and reaches a server of
// its own, which answers every request with "via-tunnel".
struct Tunnel {
  ScriptedServer server{[](rt::FdStream& s) {
    auto head = readHead(s);
    if (!head.empty()) send(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nvia-tunnel");
  }};
  std::mutex mu;
  std::vector<std::string> calls;
  userspace::dialFunc dial() {
    return [this](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
      {
        std::lock_guard lk(mu);
        calls.push_back(rt::join_host_port(host, port));
      }
      return kernelDial()(ctx, "127.0.0.1", server.port());
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A routed listener as the engine builds it, with the test's tunnel.
struct Routed {
  Routed(const std::string& rules, const std::string& fallback, Tunnel& tunnel) {
    auto r = userspace::ParseRouteRules(rules);
    auto f = userspace::newProxyDialer(fallback);
    EXPECT_TRUE(r && f);
    auto dial = userspace::makeRouteDial(*r, *f, tunnel.dial());
    auto ln = rt::TcpListener::listen("127.0.0.1:0");
    server = userspace::startProxyServer(std::move(*ln), dial, userspace::clientFor(dial), rt::Context::background(),
                                         log.sink());
  }
  ~Routed() { server->close(); }
  std::string addr() const { return server->address(); }
  testsupport::LogRecorder log;
  std::unique_ptr<userspace::ProxyServer> server;
};

TEST(RouteProxy, TunnelForRulesTinyproxyForTheRest) {
  if (!haveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  Daemon tiny;
  ASSERT_TRUE(startTinyproxy(tiny)) << tiny.log();
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  auto data = randomBytes(2 * 1024 * 1024 + 5, 11);
  auto url = origin.addFile("r.bin", data);
  Tunnel tunnel;
  Routed routed("*.corp.example, 198.18.0.0/15", tiny.addr(), tunnel);
  TempDir out;

  // Matching destinations, by SOCKS with a name and by forward request with an address.
  auto r = curl({"--socks5-hostname", routed.addr(), "http://git.corp.example/x"});
  EXPECT_EQ(r.output, "via-tunnel");
  r = curl({"-x", "http://" + routed.addr(), "http://198.18.0.5:8080/y"});
  EXPECT_EQ(r.output, "via-tunnel");
  EXPECT_EQ(tunnel.seen(), (std::vector<std::string>{"git.corp.example:80", "198.18.0.5:8080"}));

  // Everything else through tinyproxy: SOCKS, forward request and CONNECT.
  for (auto mode : {"socks", "forward", "connect"}) {
    std::vector<std::string> args = {url, "-o", out.file("got")};
    if (std::string(mode) == "socks") args.insert(args.begin(), {"--socks5", routed.addr()});
    if (std::string(mode) == "forward") args.insert(args.begin(), {"-x", "http://" + routed.addr()});
    if (std::string(mode) == "connect") args.insert(args.begin(), {"-p", "-x", "http://" + routed.addr()});
    r = curl(args);
    ASSERT_EQ(r.status, 0) << mode << ": " << r.output << routed.log.all();
    EXPECT_TRUE(readFile(out.file("got")) == data) << mode;
  }
  EXPECT_EQ(tunnel.seen().size(), 2u);
  auto log = tiny.log();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("CONNECT 127.0.0.1:" + std::to_string(origin.port()), at)) != std::string::npos; at++) n++;
  EXPECT_EQ(n, 3u) << log;
}

TEST(RouteProxy, FallbackRefusalReachesTheClient) {
  if (!haveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  Daemon tiny;
  ASSERT_TRUE(startTinyproxy(tiny, "ConnectPort 443\n")) << tiny.log();  // refuses every other port
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  Tunnel tunnel;
  Routed routed("*.corp.example", "http://" + tiny.addr(), tunnel);
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());

  auto r = curl({"--socks5", routed.addr(), origin.url("/redirect/0")});
  EXPECT_EQ(r.status, 97) << r.output;  // curl: the proxy refused the connection
  EXPECT_TRUE(routed.log.WaitFor("userspace: dial " + target + ": proxy CONNECT " + target + ": status 403"))
      << routed.log.all();
  r = curl({"-i", "-p", "-x", "http://" + routed.addr(), origin.url("/redirect/0")});
  EXPECT_NE(r.output.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.output;
  EXPECT_TRUE(routed.log.WaitFor("userspace: CONNECT " + target + ": proxy CONNECT " + target + ": status 403"))
      << routed.log.all();
}

TEST(RouteProxy, DanteAsSocks5Fallback) {
  if (!haveProgram("/usr/sbin/danted")) GTEST_SKIP() << "dante-server is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "danted needs root to switch to its unprivileged user";
  Daemon dante;
  ASSERT_TRUE(startDante(dante)) << dante.log();
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  auto data = randomBytes(2 * 1024 * 1024 + 9, 12);
  auto url = origin.addFile("d.bin", data);
  Tunnel tunnel;
  Routed routed(":8443", "socks5h://" + dante.addr(), tunnel);
  TempDir out;
  for (auto mode : {"socks", "forward", "connect"}) {
    std::vector<std::string> args = {url, "-o", out.file("got")};
    if (std::string(mode) == "socks") args.insert(args.begin(), {"--socks5", routed.addr()});
    if (std::string(mode) == "forward") args.insert(args.begin(), {"-x", "http://" + routed.addr()});
    if (std::string(mode) == "connect") args.insert(args.begin(), {"-p", "-x", "http://" + routed.addr()});
    auto r = curl(args);
    ASSERT_EQ(r.status, 0) << mode << ": " << r.output << routed.log.all() << dante.log();
    EXPECT_TRUE(readFile(out.file("got")) == data) << mode;
  }
  auto r = curl({"--socks5", routed.addr(), "http://127.0.0.1:8443/"});
  EXPECT_EQ(r.output, "via-tunnel");
  EXPECT_EQ(tunnel.seen(), std::vector<std::string>{"127.0.0.1:8443"});
  EXPECT_NE(dante.log().find("127.0.0.1." + std::to_string(origin.port())), std::string::npos) << dante.log();

  // Dante refusing: nothing listens on the destination port.
  uint16_t closed = freePort();
  r = curl({"--socks5", routed.addr(), "http://127.0.0.1:" + std::to_string(closed) + "/"});
  EXPECT_EQ(r.status, 97) << r.output;
  EXPECT_TRUE(routed.log.WaitFor("userspace: dial 127.0.0.1:" + std::to_string(closed) + ": socks5 CONNECT failed: code "))
      << routed.log.all();
}

TEST(RouteProxy, DirectWithoutFallback) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  auto data = randomBytes(1024 * 1024, 13);
  auto url = origin.addFile("x.bin", data);
  Tunnel tunnel;
  Routed routed("10.0.0.0/8", "", tunnel);
  TempDir out;
  auto r = curl({"--socks5", routed.addr(), url, "-o", out.file("got")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out.file("got")) == data);
  r = curl({"-x", "http://" + routed.addr(), url, "-o", out.file("got2")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out.file("got2")) == data);
  EXPECT_TRUE(tunnel.seen().empty());
}

TEST(RouteProxy, UnreachableFallback) {
  Tunnel tunnel;
  uint16_t closed = freePort();
  Routed routed("10.0.0.0/8", "127.0.0.1:" + std::to_string(closed), tunnel);
  auto c = connectTo(static_cast<uint16_t>(std::stoi(routed.addr().substr(routed.addr().rfind(':') + 1))));
  ASSERT_TRUE(send(*c, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13)));
  EXPECT_EQ(readAll(*c), std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(routed.log.WaitFor("userspace: dial 127.0.0.1:80: dial tcp 127.0.0.1:" + std::to_string(closed) +
                                 ": connect: "))
      << routed.log.all();
  auto r = curl({"-i", "-p", "-x", "http://" + routed.addr(), "http://127.0.0.1:80/"});
  EXPECT_NE(r.output.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace proxytest
