// The NET_EXTEND tunnel with the internal backend, driven by the program's own tunnel code
// and hand-made packets: parameters, packets both ways, keep-alives and the fault controls.
#include <gtest/gtest.h>

#include "h3c/svpn/control/control.hpp"
#include "h3c/svpn/tunnel/conn.hpp"
#include "packets.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/tls.hpp"
#include "sim.hpp"

namespace gatesim_test {
namespace {

namespace tunnel = h3c::svpn::tunnel;
namespace frame = h3c::svpn::frame;

const rt::IP kGateway = *rt::IP::parse4("198.18.0.1");

std::string login(const Sim& sim) {
  auto c = h3c::svpn::control::Client::New(sim.BaseURL(), true, std::chrono::seconds(20));
  if (!c) return {};
  auto s = (*c)->Connect(rt::Context::background(), kUser, kPassword, "", "CN", "", "", "");
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  return s->SvpnGInfo;
}

struct Opened {
  std::unique_ptr<tunnel::Conn> conn;
  tunnel::Params params;
};

rt::Result<Opened> open_tunnel(const Sim& sim, const std::string& cookie, int version = 1) {
  tunnel::Config cfg;
  cfg.Gateway = sim.Addr();
  cfg.Insecure = true;
  cfg.SvpnGInfo = cookie;
  cfg.Version = version;
  cfg.MAC = "00-11-22-33-44-55";
  cfg.Timeout = std::chrono::seconds(10);
  auto conn = tunnel::Dial(rt::Context::background(), cfg);
  if (!conn) return rt::fail(conn.error());
  auto p = (*conn)->Handshake(rt::Context::background());
  if (!p) return rt::fail(p.error());
  return Opened{std::move(*conn), *p};
}

// The next frame within `timeout`; nullopt on timeout or end.
std::optional<frame::Frame> next_frame(tunnel::Conn& c, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  c.SetDeadline(rt::Clock::now() + timeout);
  auto f = c.ReadFrame();
  c.SetDeadline(std::nullopt);
  if (!f) return std::nullopt;
  return *f;
}

std::optional<Parsed> next_packet(tunnel::Conn& c, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = rt::Clock::now() + timeout;
  while (rt::Clock::now() < deadline) {
    auto f = next_frame(c, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now()));
    if (!f) return std::nullopt;
    if (f->header.Type == frame::TypePacket) return parse_packet(f->payload);
  }
  return std::nullopt;
}

rt::Result<> send_packet(tunnel::Conn& c, const std::vector<uint8_t>& p) {
  return c.WriteFrame(frame::TypePacket, frame::SubtypePacket, p);
}

std::vector<uint8_t> dns_packet(rt::IP src, const std::string& name, uint16_t id) {
  return udp_packet(src, kGateway, 40000, 53, dns_query(name, 1, id));
}

rt::IP ip_of(const tunnel::Params& p) {
  return rt::IP::v4(p.IP->as4());
}

TEST(GatesimTunnel, HandshakeParametersBothForms) {
  Sim sim(with_args({"--net", "198.19.0.0/16", "--routes", "198.19.0.0/16,198.18.7.0/24", "--dns", "198.19.0.1,198.19.0.2",
                    "--keepalive", "7"}));
  ASSERT_TRUE(sim.Ok());
  std::vector<Opened> open;
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto cookie = login(sim);
    auto t = open_tunnel(sim, cookie, version);
    ASSERT_TRUE(t) << t.error().message();
    open.push_back(std::move(*t));
    auto& p = open.back().params;
    ASSERT_TRUE(p.IP);
    EXPECT_EQ(p.IP->text(), version == 1 ? "198.19.0.10" : "198.19.0.11");
    EXPECT_EQ(p.PrefixLen, 16);
    EXPECT_EQ(tunnel::AddrText(p.Gateway), "198.19.0.1");
    EXPECT_EQ(p.Routes, (std::vector<std::string>{"198.19.0.0/16", "198.18.7.0/24"}));
    ASSERT_EQ(p.DNS.size(), 2u);
    EXPECT_EQ(p.DNS[1].text(), "198.19.0.2");
    EXPECT_EQ(p.KeepAlive, std::chrono::seconds(7));
    EXPECT_TRUE(sim.WaitEvent(std::string("tunnel open cookie-ok user=alice ip=") + p.IP->text() +
                               (version == 1 ? " form=full" : " form=short")));
  }
  EXPECT_EQ(sim.Ctl("status"), "ok family=h3c tunnels=2 sessions=2 addresses=198.19.0.10,198.19.0.11");
}

TEST(GatesimTunnel, UnknownOrMissingCookieIsRefused) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = open_tunnel(sim, "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "tunnel: handshake not 200 OK: \"HTTP/1.1 403 Forbidden\"");
  EXPECT_TRUE(sim.WaitEvent("tunnel refused cookie-unknown"));

  // A raw client that sends no cookie at all.
  rt::TlsOptions insecure;
  insecure.insecure = true;
  auto tls = rt::dial_tls(rt::Context::background(), sim.Addr(), insecure);
  ASSERT_TRUE(tls) << tls.error().message();
  ASSERT_TRUE((*tls)->write(std::string_view("NET_EXTEND / HTTP/1.1\r\n\r\n")));
  std::string reply;
  uint8_t buf[256];
  (*tls)->set_read_deadline(rt::Clock::now() + std::chrono::seconds(5));
  while (auto n = (*tls)->read(buf)) reply.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_EQ(reply, "HTTP/1.1 403 Forbidden\r\n\r\n");
  EXPECT_TRUE(sim.WaitEvent("tunnel refused no-cookie"));
}

TEST(GatesimTunnel, NameServerAndPingThroughTheTunnel) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = open_tunnel(sim, login(sim));
  ASSERT_TRUE(t) << t.error().message();
  rt::IP me = ip_of(t->params);
  auto& c = *t->conn;

  struct Case {
    std::string name;
    int rcode;
    std::vector<std::string> a;
  } cases[] = {
      {"intranet.demo", 0, {"198.18.0.1"}},
      {"www.intranet.demo", 0, {"198.18.0.1"}},
      {"nowhere.intranet.demo", 3, {}},
  };
  uint16_t id = 0x4000;
  for (auto& q : cases) {
    SCOPED_TRACE(q.name);
    ASSERT_TRUE(send_packet(c, dns_packet(me, q.name, ++id)));
    auto p = next_packet(c);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->checksums_ok);
    EXPECT_EQ(p->src, kGateway);
    EXPECT_EQ(p->dst, me);
    EXPECT_EQ(p->proto, 17);
    EXPECT_EQ(p->sport, 53);
    EXPECT_EQ(p->dport, 40000);
    auto r = parse_dns_reply(p->payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->rcode, q.rcode);
    EXPECT_EQ(r->a, q.a);
  }
  EXPECT_TRUE(sim.WaitEvent("dns query name=nowhere.intranet.demo rcode=3"));

  ASSERT_TRUE(send_packet(c, icmp_echo(me, kGateway, 77, 3, "tarnwick")));
  auto echo = next_packet(c);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->icmp_type, 0);
  EXPECT_EQ(echo->icmp_id, 77);
  EXPECT_EQ(echo->icmp_seq, 3);
  EXPECT_TRUE(echo->checksums_ok);
  EXPECT_EQ(std::string(echo->payload.begin(), echo->payload.end()), "tarnwick");
}

TEST(GatesimTunnel, ForeignAndBrokenPacketsAreDropped) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = open_tunnel(sim, login(sim));
  ASSERT_TRUE(t);
  rt::IP me = ip_of(t->params);
  auto& c = *t->conn;
  // A spoofed source, a destination that is not the gateway, a truncated packet, garbage,
  // an empty frame and an IPv6 header: none is answered, and the tunnel keeps working.
  auto truncated = dns_packet(me, "intranet.demo", 1);
  truncated.resize(30);
  std::vector<std::vector<uint8_t>> junk{
      dns_packet(*rt::IP::parse4("198.18.0.99"), "intranet.demo", 2),
      udp_packet(me, *rt::IP::parse4("198.18.0.2"), 40000, 53, dns_query("intranet.demo", 1, 3)),
      truncated,
      std::vector<uint8_t>(100, 0xff),
      {},
      std::vector<uint8_t>{0x60, 0, 0, 0, 0, 0, 17, 64},
  };
  for (auto& j : junk) ASSERT_TRUE(send_packet(c, j));
  ASSERT_TRUE(c.WriteFrame(9, 9, std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(send_packet(c, dns_packet(me, "intranet.demo", 4)));
  auto p = next_packet(c);
  ASSERT_TRUE(p);
  auto r = parse_dns_reply(p->payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4);  // the first answer is the one to the good query
  EXPECT_TRUE(sim.WaitEvent("frame type=9 sub=9 len=3 user=alice"));
}

TEST(GatesimTunnel, KeepAliveIsLogged) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = open_tunnel(sim, login(sim));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->conn->Ping());
  EXPECT_TRUE(sim.WaitEvent("keepalive user=alice ip=198.18.0.10"));
}

TEST(GatesimFaults, UpdatePushesNewParameters) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = open_tunnel(sim, login(sim));
  ASSERT_TRUE(t);
  EXPECT_EQ(sim.Ctl("update ROUTES=198.18.9.0/24,198.18.10.0/24 DNS=198.18.0.53 exclude_routes=198.18.9.9/32"),
            "ok updated=1");
  auto f = next_frame(*t->conn);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.Type, 3);
  EXPECT_EQ(f->header.Subtype, 2);
  auto p = tunnel::parseParams(std::string(f->payload.begin(), f->payload.end()), false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Routes, (std::vector<std::string>{"198.18.9.0/24", "198.18.10.0/24"}));
  EXPECT_EQ(p->ExcludeRoutes, std::vector<std::string>{"198.18.9.9/32"});
  ASSERT_EQ(p->DNS.size(), 1u);
  EXPECT_EQ(p->DNS[0].text(), "198.18.0.53");
  EXPECT_FALSE(p->IP);
  EXPECT_TRUE(sim.WaitEvent("update tunnels=1 keys=ROUTES,DNS,exclude_routes"));

  for (auto* bad : {"update", "update ROUTES", "update =x", "update RO-UTES=x"})
    EXPECT_EQ(sim.Ctl(bad).rfind("error update", 0), 0u) << bad;
}

TEST(GatesimFaults, CloseSendsTheCloseFrameAndDropDoesNot) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto cookie = login(sim);
  {
    auto t = open_tunnel(sim, cookie);
    ASSERT_TRUE(t);
    EXPECT_EQ(sim.Ctl("close"), "ok closed=1");
    auto f = next_frame(*t->conn);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.Type, 4);
    // The gateway hangs up after the close frame even if the client stays.
    t->conn->SetDeadline(rt::Clock::now() + std::chrono::seconds(10));
    auto end = t->conn->ReadFrame();
    ASSERT_FALSE(end);
    EXPECT_TRUE(rt::is(end.error(), rt::ErrEOF) || end.error().message().find("closed") != std::string::npos ||
                end.error().message().find("reset") != std::string::npos)
        << end.error().message();
    EXPECT_TRUE(sim.WaitEvent("tunnel closed user=alice ip=198.18.0.10 reason=close"));
  }
  {
    // The cookie still works after a close: the client reconnects with it.
    auto t = open_tunnel(sim, cookie);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(sim.Ctl("drop"), "ok dropped=1");
    t->conn->SetDeadline(rt::Clock::now() + std::chrono::seconds(10));
    auto f = t->conn->ReadFrame();
    EXPECT_FALSE(f) << "frame type " << int(f->header.Type);
    EXPECT_TRUE(sim.WaitEvent("tunnel closed user=alice ip=198.18.0.10 reason=drop"));
  }
  EXPECT_EQ(sim.Ctl("status"), "ok family=h3c tunnels=0 sessions=1 addresses=-");
}

TEST(GatesimFaults, ExpireForcesANewLoginThatKeepsTheAddress) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto cookie = login(sim);
  auto t = open_tunnel(sim, cookie);
  ASSERT_TRUE(t);
  rt::IP me = ip_of(t->params);
  EXPECT_EQ(sim.Ctl("expire"), "ok expired=1");
  // The open tunnel goes on working...
  ASSERT_TRUE(send_packet(*t->conn, dns_packet(me, "intranet.demo", 9)));
  EXPECT_TRUE(next_packet(*t->conn));
  // ...but the cookie no longer opens one.
  auto again = open_tunnel(sim, cookie);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("403 Forbidden"), std::string::npos);
  t->conn->Close();
  EXPECT_TRUE(sim.WaitEvent("tunnel closed"));

  auto fresh = login(sim);
  EXPECT_NE(fresh, cookie);
  auto t2 = open_tunnel(sim, fresh);
  ASSERT_TRUE(t2) << t2.error().message();
  EXPECT_EQ(ip_of(t2->params), me);
}

TEST(GatesimFaults, StallHoldsTrafficForAWhile) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = open_tunnel(sim, login(sim));
  ASSERT_TRUE(t);
  rt::IP me = ip_of(t->params);
  EXPECT_EQ(sim.Ctl("stall 2"), "ok stalled=1");
  ASSERT_TRUE(send_packet(*t->conn, dns_packet(me, "intranet.demo", 11)));
  EXPECT_FALSE(next_packet(*t->conn, std::chrono::milliseconds(1000))) << "answered during the stall";
  auto p = next_packet(*t->conn, std::chrono::seconds(10));
  ASSERT_TRUE(p) << "no answer after the stall";
  EXPECT_EQ(parse_dns_reply(p->payload)->id, 11);

  for (auto* bad : {"stall", "stall 0", "stall -1", "stall x", "stall 5000"})
    EXPECT_EQ(sim.Ctl(bad).rfind("error stall", 0), 0u) << bad;
}

TEST(GatesimFaults, ControlFromTheCommandLine) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto r = rt::run_output({testsupport::GatesimPath(), "--ctl", sim.ControlPath(), "status"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output, "ok family=h3c tunnels=0 sessions=0 addresses=-\n");
  r = rt::run_output({testsupport::GatesimPath(), "--ctl", sim.ControlPath(), "reboot", "now"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->output, "error unknown command \"reboot\"\n");
}

}  // namespace
}  // namespace gatesim_test
