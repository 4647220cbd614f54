// The routed proxy end to end: curl as client, tinyproxy and dante as real fallback proxies,
// a recording "tunnel" dial to a server of its own.
#include <unistd.h>

#include "proxy_fixtures.hpp"
#include "pkg/userspace/route.hpp"

namespace proxytest {
namespace {

bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A fallback proxy daemon in the foreground, owned by this test and ended by its PID.
class Daemon {
 public:
  // `config` gets the port in place of {port} and the temp folder in place of {dir}.
  bool Start(const std::string& program, const std::string& config, const std::function<std::vector<std::string>(std::string)>& argv) {
    for (int attempt = 0; attempt < 3; attempt++) {
      port_ = FreePort();
      std::string text = config;
      for (std::string key : {"{port}", "{dir}"}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), key == "{port}" ? std::to_string(port_) : dir_.GetPath());
      }
      WriteFile(dir_.File("conf"), text);
      child_ = std::make_unique<Child>();
      auto args = argv(dir_.File("conf"));
      args.insert(args.begin(), program);
      if (!child_->Start(args, dir_.File("stderr"))) return false;
      if (WaitPort(port_, 10s)) return true;
      child_.reset();
    }
    return false;
  }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(dir_.File("log")) + ReadFile(dir_.File("stderr")); }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

bool StartTinyproxy(Daemon& d, const std::string& extra = "") {
  return d.Start("/usr/bin/tinyproxy",
                 "Port {port}\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nMaxClients 100\nLogLevel Connect\n"
                 "LogFile \"{dir}/log\"\nPidFile \"{dir}/pid\"\n" + extra,
                 [](std::string conf) { return std::vector<std::string>{"-d", "-c", conf}; });
}

bool StartDante(Daemon& d) {
  return d.Start("/usr/sbin/danted",
                 "logoutput: {dir}/log\n"
                 "internal: 127.0.0.1 port = {port}\n"
                 "external: 127.0.0.1\n"
                 "socksmethod: none\nclientmethod: none\n"
                 "user.privileged: root\nuser.unprivileged: nobody\n"
                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n log: error connect }\n"
                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n log: error connect }\n",
                 [&](std::string conf) { return std::vector<std::string>{"-f", conf, "-p", d.Dir().File("pid")}; });
}

// Stands for the VPN tunnel: a dial that records its destination and reaches a server of
// its own, which answers every request with "via-tunnel".
struct Tunnel {
  ScriptedServer Server{[](rt::FdStream& s) {
    auto head = ReadHead(s);
    if (!head.empty()) Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nvia-tunnel");
  }};
  std::mutex Mu;
  std::vector<std::string> Calls;
  userspace::DialFunc Dial() {
    return [this](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
      {
        std::lock_guard lk(Mu);
        Calls.push_back(rt::join_host_port(host, port));
      }
      return KernelDial()(ctx, "127.0.0.1", Server.Port());
    };
  }
  std::vector<std::string> GetSeen() {
    std::lock_guard lk(Mu);
    return Calls;
  }
};

// A routed listener as the engine builds it, with the test's tunnel, on a loop of its own.
struct Routed {
  Routed(const std::string& rules, const std::string& fallback, Tunnel& tunnel) {
    auto r = userspace::ParseRouteRules(rules);
    auto f = userspace::NewProxyDialer(fallback);
    EXPECT_TRUE(r && f);
    Lp.Start("tw-test-route");
    auto async_dial = userspace::MakeRouteDialAsync(*r, userspace::OffLoopDial(Lp, Pool, tunnel.Dial()),
                                                    userspace::OutsideDialAsync(Lp, Pool, *f));
    auto dial = userspace::MakeRouteDial(*r, *f, tunnel.Dial());
    auto ln = rt::TcpListener::listen("127.0.0.1:0");
    Server = userspace::StartProxyServer(
        std::move(*ln), userspace::ServerSetup{dial, async_dial, rt::Context::background(), Log.Sink(), &Lp});
  }
  ~Routed() {
    Server->Close();
    Pool.Close();
    Lp.Stop();
  }
  std::string Addr() const { return Server->Address(); }
  uint16_t Port() const { return static_cast<uint16_t>(std::stoi(Addr().substr(Addr().rfind(':') + 1))); }
  testsupport::LogRecorder Log;
  userspace::Loop Lp;
  userspace::TaskPool Pool;
  std::unique_ptr<userspace::ProxyServer> Server;
};

TEST(RouteProxy, TunnelForRulesTinyproxyForTheRest) {
  if (!HaveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  Daemon tiny;
  ASSERT_TRUE(StartTinyproxy(tiny)) << tiny.Log();
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  auto data = RandomBytes(2 * 1024 * 1024 + 5, 11);
  auto url = origin.AddFile("r.bin", data);
  Tunnel tunnel;
  Routed routed("*.corp.example, 198.18.0.0/15", tiny.Addr(), tunnel);
  TempDir out;

  // Matching destinations, by SOCKS with a name and by forward request with an address.
  auto r = Curl({"--socks5-hostname", routed.Addr(), "http://git.corp.example/x"});
  EXPECT_EQ(r.output, "via-tunnel");
  r = Curl({"-x", "http://" + routed.Addr(), "http://198.18.0.5:8080/y"});
  EXPECT_EQ(r.output, "via-tunnel");
  EXPECT_EQ(tunnel.GetSeen(), (std::vector<std::string>{"git.corp.example:80", "198.18.0.5:8080"}));

  // Everything else through tinyproxy: SOCKS, forward request and CONNECT.
  for (auto mode : {"socks", "forward", "connect"}) {
    std::vector<std::string> args = {url, "-o", out.File("got")};
    if (std::string(mode) == "socks") args.insert(args.begin(), {"--socks5", routed.Addr()});
    if (std::string(mode) == "forward") args.insert(args.begin(), {"-x", "http://" + routed.Addr()});
    if (std::string(mode) == "connect") args.insert(args.begin(), {"-p", "-x", "http://" + routed.Addr()});
    r = Curl(args);
    ASSERT_EQ(r.status, 0) << mode << ": " << r.output << routed.Log.All();
    EXPECT_TRUE(ReadFile(out.File("got")) == data) << mode;
  }
  EXPECT_EQ(tunnel.GetSeen().size(), 2u);
  auto log = tiny.Log();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("CONNECT 127.0.0.1:" + std::to_string(origin.Port()), at)) != std::string::npos; at++) n++;
  EXPECT_EQ(n, 3u) << log;
}

TEST(RouteProxy, FallbackRefusalReachesTheClient) {
  if (!HaveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  Daemon tiny;
  ASSERT_TRUE(StartTinyproxy(tiny, "ConnectPort 443\n")) << tiny.Log();  // refuses every other port
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  Tunnel tunnel;
  Routed routed("*.corp.example", "http://" + tiny.Addr(), tunnel);
  const std::string target = "127.0.0.1:" + std::to_string(origin.Port());

  auto r = Curl({"--socks5", routed.Addr(), origin.GetUrl("/redirect/0")});
  EXPECT_EQ(r.status, 97) << r.output;  // curl: the proxy refused the connection
  EXPECT_TRUE(routed.Log.WaitFor("userspace: dial " + target + ": proxy CONNECT " + target + ": status 403"))
      << routed.Log.All();
  r = Curl({"-i", "-p", "-x", "http://" + routed.Addr(), origin.GetUrl("/redirect/0")});
  EXPECT_NE(r.output.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.output;
  EXPECT_TRUE(routed.Log.WaitFor("userspace: CONNECT " + target + ": proxy CONNECT " + target + ": status 403"))
      << routed.Log.All();
}

TEST(RouteProxy, DanteAsSocks5Fallback) {
  if (!HaveProgram("/usr/sbin/danted")) GTEST_SKIP() << "dante-server is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "danted needs root to switch to its unprivileged user";
  Daemon dante;
  ASSERT_TRUE(StartDante(dante)) << dante.Log();
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  auto data = RandomBytes(2 * 1024 * 1024 + 9, 12);
  auto url = origin.AddFile("d.bin", data);
  Tunnel tunnel;
  Routed routed(":8443", "socks5h://" + dante.Addr(), tunnel);
  TempDir out;
  for (auto mode : {"socks", "forward", "connect"}) {
    std::vector<std::string> args = {url, "-o", out.File("got")};
    if (std::string(mode) == "socks") args.insert(args.begin(), {"--socks5", routed.Addr()});
    if (std::string(mode) == "forward") args.insert(args.begin(), {"-x", "http://" + routed.Addr()});
    if (std::string(mode) == "connect") args.insert(args.begin(), {"-p", "-x", "http://" + routed.Addr()});
    auto r = Curl(args);
    ASSERT_EQ(r.status, 0) << mode << ": " << r.output << routed.Log.All() << dante.Log();
    EXPECT_TRUE(ReadFile(out.File("got")) == data) << mode;
  }
  auto r = Curl({"--socks5", routed.Addr(), "http://127.0.0.1:8443/"});
  EXPECT_EQ(r.output, "via-tunnel");
  EXPECT_EQ(tunnel.GetSeen(), std::vector<std::string>{"127.0.0.1:8443"});
  EXPECT_NE(dante.Log().find("127.0.0.1." + std::to_string(origin.Port())), std::string::npos) << dante.Log();

  // Dante refusing: nothing listens on the destination port.
  uint16_t closed = FreePort();
  r = Curl({"--socks5", routed.Addr(), "http://127.0.0.1:" + std::to_string(closed) + "/"});
  EXPECT_EQ(r.status, 97) << r.output;
  EXPECT_TRUE(routed.Log.WaitFor("userspace: dial 127.0.0.1:" + std::to_string(closed) + ": socks5 CONNECT failed: code "))
      << routed.Log.All();
}

TEST(RouteProxy, DirectWithoutFallback) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  auto data = RandomBytes(1024 * 1024, 13);
  auto url = origin.AddFile("x.bin", data);
  Tunnel tunnel;
  Routed routed("10.0.0.0/8", "", tunnel);
  TempDir out;
  auto r = Curl({"--socks5", routed.Addr(), url, "-o", out.File("got")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadFile(out.File("got")) == data);
  r = Curl({"-x", "http://" + routed.Addr(), url, "-o", out.File("got2")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadFile(out.File("got2")) == data);
  // A name goes to the host's resolver.
  r = Curl({"--socks5-hostname", routed.Addr(), "http://localhost:" + std::to_string(origin.Port()) + "/redirect/0"});
  EXPECT_EQ(r.output, "done");
  EXPECT_TRUE(tunnel.GetSeen().empty());

  // Refused: the SOCKS client gets code 5, and the log the connect error.
  uint16_t closed = FreePort();
  auto c = ConnectTo(routed.Port());
  ASSERT_TRUE(Send(*c, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                           std::string{static_cast<char>(closed >> 8), static_cast<char>(closed & 0xff)}));
  EXPECT_EQ(ReadAll(*c), std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  EXPECT_TRUE(routed.Log.WaitFor("userspace: dial " + target + ": dial tcp " + target + ": connect: Connection refused"))
      << routed.Log.All();
}

TEST(RouteProxy, UnreachableFallback) {
  Tunnel tunnel;
  uint16_t closed = FreePort();
  Routed routed("10.0.0.0/8", "127.0.0.1:" + std::to_string(closed), tunnel);
  auto c = ConnectTo(routed.Port());
  ASSERT_TRUE(Send(*c, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13)));
  EXPECT_EQ(ReadAll(*c), std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(routed.Log.WaitFor("userspace: dial 127.0.0.1:80: dial tcp 127.0.0.1:" + std::to_string(closed) +
                                 ": connect: "))
      << routed.Log.All();
  auto r = Curl({"-i", "-p", "-x", "http://" + routed.Addr(), "http://127.0.0.1:80/"});
  EXPECT_NE(r.output.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace proxytest
