// Real peers in network namespaces (root only): the kernel's TCP/IP stack as the client of
// the internal intranet, and as the servers behind the tun backend.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "h3c/svpn/control/control.hpp"
#include "h3c/svpn/tunnel/conn.hpp"
#include "packets.hpp"
#include "sim.hpp"
#include "tests/support/files.hpp"
#include "tests/support/root.hpp"
#include "tools/gatesim/content.hpp"

namespace gatesim_test {
namespace {

namespace tunnel = h3c::svpn::tunnel;
namespace frame = h3c::svpn::frame;

// Appends the process id modulo one million to the prefix, so parallel test processes get distinct
// devices and the name stays under IFNAMSIZ; for example "gsc" with pid 1234567 gives "gsc234567",
// nine characters.
std::string Ifname(const char* prefix) { return prefix + std::to_string(getpid() % 1000000); }

// Filled by Connect only after login, dial and handshake all succeed, so a null Conn means Connect
// failed.
struct Session {
  std::string Cookie;
  std::unique_ptr<tunnel::Conn> Conn;
  tunnel::Params Params;
};

// Logs in and opens the tunnel; runs in whatever namespace the calling thread is in.
void Connect(const Sim& sim, Session& s) {
  auto c = h3c::svpn::control::Client::New(sim.BaseURL(), true, std::chrono::seconds(20));
  ASSERT_TRUE(c);
  // An ASSERT failing here only returns from Connect, not from the test, which is why callers
  // check s.Conn afterwards.
  auto login = (*c)->Connect(rt::Context::background(), User, Password, "", "CN", "", "", "");
  ASSERT_TRUE(login) << login.error().message();
  tunnel::Config cfg;
  cfg.Gateway = *gateway::Parse(sim.Addr(), gateway::PortRule::Required);
  cfg.Insecure = true;
  cfg.SvpnGInfo = login->SvpnGInfo;
  cfg.Version = 1;
  cfg.Timeout = std::chrono::seconds(10);
  // Dial opens the transport and Handshake returns the parameters, including the tunnel address
  // the simulator assigned.
  auto conn = tunnel::Dial(rt::Context::background(), cfg);
  ASSERT_TRUE(conn) << conn.error().message();
  auto p = (*conn)->Handshake(rt::Context::background());
  ASSERT_TRUE(p) << p.error().message();
  // Fields are stored only at the end, so any earlier failure leaves the Session empty.
  s.Cookie = login->SvpnGInfo;
  s.Conn = std::move(*conn);
  s.Params = *p;
}

// A client-side TUN device in a namespace whose packets travel through the tunnel: the
// simplest possible client, so that the kernel's TCP stack talks to the intranet.
class Bridge {
 public:
  // The TUN device is opened on a thread inside the namespace so it belongs there; IFF_NO_PI gives
  // raw IP packets with no prefix, and strncpy leaves the last byte of the zeroed name as the
  // terminator.
  Bridge(const netlab::NetNS& ns, const std::string& name, tunnel::Conn& conn, const std::string& addr) : conn_(conn) {
    ns.Inside([&] {
      fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      // Construction goes on after a failure, so fd_ may stay -1 and the threads then poll an
      // invalid descriptor until stopped.
      if (fd_ < 0 || ioctl(fd_, TUNSETIFF, &ifr) != 0) ADD_FAILURE() << "cannot create TUN " << name;
    });
    auto out = ns.Ip({"addr", "add", addr, "dev", name});
    EXPECT_TRUE(out) << out.error().message();
    out = ns.Ip({"link", "set", "dev", name, "mtu", "1400", "up"});
    EXPECT_TRUE(out) << out.error().message();
    // Kernel to tunnel: each packet read from the TUN becomes one packet frame; the 100 ms poll
    // timeout makes the loop recheck stop_, and a failed write ends the thread.
    up_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n <= 0) continue;
        if (!conn_.WriteFrame(frame::TypePacket, 0, std::span<const uint8_t>(buf.data(), size_t(n)))) return;
      }
    });
    // Tunnel to kernel: frames of other types are dropped and the write result is ignored; the
    // thread only rechecks stop_ after ReadFrame returns, or exits when it fails.
    down_ = std::thread([this] {
      while (!stop_) {
        auto f = conn_.ReadFrame();
        if (!f) return;
        if (f->Header.Type == frame::TypePacket) (void)!write(fd_, f->Payload.data(), f->Payload.size());
      }
    });
  }
  // Order matters: stop_ first, then closing the connection so the blocked reader can return,
  // joining both threads, and only then closing the TUN descriptor they use.
  ~Bridge() {
    stop_ = true;
    conn_.Close();
    up_.join();
    down_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  // Held by reference: the Conn must outlive the Bridge, which the tests get by declaring the
  // Session before it.
  tunnel::Conn& conn_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread up_, down_;
};

// The namespace's kernel, reaching the tunnel through a Bridge, is the HTTP client, and curl
// inside the namespace drives it.
TEST(GatesimNetNs, IntranetWebSiteServesAKernelClient) {
  TW_SKIP_UNLESS_ROOT();
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto made = netlab::NetNS::Create();
  ASSERT_TRUE(made) << made.error().message();
  auto& ns = **made;
  Session s;
  Connect(sim, s);
  ASSERT_TRUE(s.Conn);
  // The Bridge below gives the TUN this same address, so the kernel's source address matches what
  // the simulator assigned.
  ASSERT_EQ(s.Params.IP->text(), "198.18.0.10");
  Bridge bridge(ns, Ifname("gsc"), *s.Conn, "198.18.0.10/24");
  testsupport::TempDir tmp;

  // A download and the index page over one kept-alive connection.
  auto out = ns.Exec({"curl", "-sS", "--max-time", "60", "-w", "%{http_code} %{num_connects} %{size_download}\\n", "-o",
                      tmp.File("dl"), "http://198.18.0.1/download/5000000", "-o", tmp.File("index"),
                      "http://198.18.0.1/"});
  ASSERT_TRUE(out) << out.error().message();
  auto index = testsupport::ReadFile(tmp.File("index"));
  // The -w line is printed per transfer: "200 1 5000000" then "200 0 <index size>", where 0 new
  // connects for the second URL proves the kept-alive connection was reused.
  EXPECT_EQ(*out, "200 1 5000000\n200 0 " + std::to_string(index.size()) + "\n");
  EXPECT_NE(index.find("Your tunnel address: 198.18.0.10"), std::string::npos) << index;
  auto dl = testsupport::ReadFile(tmp.File("dl"));
  ASSERT_EQ(dl.size(), 5000000u);
  auto& pattern = tools::gatesim::ContentPattern::Get();
  // Passes only when Mismatch returns the whole length, so every downloaded byte must agree with
  // the pattern from offset 0.
  EXPECT_EQ(pattern.Mismatch(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(dl.data()), dl.size())),
            dl.size());

  // Uploads are checked against the same pattern.
  std::string body(300000, '\0');
  // The good body is the pattern from offset 0; the copy then gets one bit flipped at offset
  // 123456, so it differs in exactly that byte, the offset the server must report.
  pattern.Fill(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
  std::ofstream(tmp.File("up"), std::ios::binary) << body;
  body[123456] ^= 0x20;
  std::ofstream(tmp.File("bad"), std::ios::binary) << body;
  struct Case {
    std::vector<std::string> Args;
    std::string Want;
  } cases[] = {
      {{"--data-binary", "@" + tmp.File("up"), "http://198.18.0.1/upload"}, "received 300000 bytes, pattern ok\n"},
      {{"--data-binary", "@" + tmp.File("bad"), "http://198.18.0.1/upload"},
       "received 300000 bytes, pattern mismatch at offset 123456\n"},
      {{"-o", "/dev/null", "-w", "%{http_code}", "http://198.18.0.1/no/such/page"}, "404"},
      {{"-o", "/dev/null", "-w", "%{http_code}", "http://198.18.0.1/download/12x"}, "400"},
      {{"-I", "http://198.18.0.1/download/100"}, ""},
  };
  for (auto& c : cases) {
    // The empty Expect header stops curl sending "Expect: 100-continue" before the 300000-byte
    // uploads.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-H", "Expect:"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    out = ns.Exec(argv);
    ASSERT_TRUE(out) << out.error().message();
    // The -I case has an empty Want: a HEAD reply lists several headers, so only Content-Length is
    // checked.
    if (c.Args[0] == "-I")
      EXPECT_NE(out->find("Content-Length: 100\r\n"), std::string::npos) << *out;
    else
      EXPECT_EQ(*out, c.Want);
  }
  // The simulator logs each HTTP request with the client address; the POST event must come from
  // the altered upload.
  EXPECT_TRUE(sim.WaitEvent("http GET /download/5000000 200 client=198.18.0.10"));
  EXPECT_TRUE(sim.WaitEvent("http POST /upload 200 client=198.18.0.10 bytes=300000 pattern-mismatch"));
}

// Here the simulator runs inside the namespace with the tun backend, and ordinary kernel sockets
// in that namespace are the servers behind the gateway address.
TEST(GatesimNetNs, TunBackendReachesKernelServers) {
  TW_SKIP_UNLESS_ROOT();
  auto made = netlab::NetNS::Create();
  ASSERT_TRUE(made) << made.error().message();
  auto& ns = **made;
  std::string dev = Ifname("gss");
  SimOptions o;
  o.Netns = ns.Name();
  o.Args = {"--backend", "tun", "--tun-name", dev};
  Sim sim(o);
  ASSERT_TRUE(sim.Ok()) << sim.Output();
  // The simulator itself gives its TUN device the gateway address, checked here.
  auto addr = ns.Ip({"-4", "-o", "addr", "show", "dev", dev});
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_NE(addr->find("198.18.0.1/24"), std::string::npos) << *addr;

  Session s;
  int udp = -1;
  // The simulator listens on the namespace's loopback: the client joins the namespace.
  ns.Inside([&] {
    Connect(sim, s);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = rt::to_sockaddr(*rt::IP::parse4("198.18.0.1"), 9999);
    if (bind(udp, sa.get(), sa.len) != 0) ADD_FAILURE() << "bind 198.18.0.1:9999";
  });
  ASSERT_TRUE(s.Conn);
  rt::IP me = *s.Params.IP;
  rt::IP gw = *rt::IP::parse4("198.18.0.1");

  // Client -> kernel socket -> client.
  std::string hello = "hello kernel";
  // A hand-made UDP datagram from the tunnel address, port 40000, to the socket; the simulator
  // must hand it to the kernel, which delivers it within the 5 s poll.
  ASSERT_TRUE(s.Conn->WriteFrame(frame::TypePacket, 0, UdpPacket(me, gw, 40000, 9999, {hello.begin(), hello.end()})));
  pollfd p{udp, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[256];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(std::string(buf, size_t(n)), hello);
  // The kernel kept the source port, so replying to `from` sends the datagram back toward port
  // 40000 at the tunnel address.
  EXPECT_EQ(ntohs(from.sin_port), 40000);
  std::string world = "hello tunnel";
  ASSERT_EQ(sendto(udp, world.data(), world.size(), 0, reinterpret_cast<sockaddr*>(&from), fl), ssize_t(world.size()));

  ASSERT_TRUE(s.Conn->WriteFrame(frame::TypePacket, 0, IcmpEcho(me, gw, 5, 1, "ping")));
  bool got_udp = false, got_echo = false;
  // Reads up to 20 frames, each with its own 5 s deadline, until both the UDP reply (source port
  // 9999) and the echo reply (ICMP type 0, id 5) are seen; other frames and packets for other
  // addresses are skipped.
  for (int i = 0; i < 20 && !(got_udp && got_echo); i++) {
    s.Conn->SetDeadline(rt::Clock::now() + std::chrono::seconds(5));
    auto f = s.Conn->ReadFrame();
    ASSERT_TRUE(f) << f.error().message();
    if (f->Header.Type != frame::TypePacket) continue;
    auto pk = ParsePacket(f->Payload);
    if (!pk || pk->Dst != me) continue;
    if (pk->Proto == 17 && pk->Sport == 9999) {
      EXPECT_EQ(std::string(pk->Payload.begin(), pk->Payload.end()), world);
      EXPECT_TRUE(pk->ChecksumsOk);
      got_udp = true;
    }
    if (pk->Proto == 1 && pk->IcmpType == 0 && pk->IcmpId == 5) got_echo = true;
  }
  EXPECT_TRUE(got_udp);
  EXPECT_TRUE(got_echo);
  close(udp);
  s.Conn->Close();

  // A clean exit status of 0 is expected, and afterwards ip must fail to find the device.
  EXPECT_EQ(sim.Stop(), 0) << sim.Output();
  EXPECT_FALSE(ns.Ip({"link", "show", "dev", dev})) << "the TUN device outlived the simulator";
}

}  // namespace
}  // namespace gatesim_test
