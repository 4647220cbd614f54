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

// Address the hand-made DNS queries and pings are sent to; the tests expect every answer to come
// back from it.
const rt::IP Gateway = *rt::IP::parse4("198.18.0.1");

// Logs in as alice through the program's control client and returns the session cookie (SvpnGInfo)
// that opens tunnels. A failed Connect adds a non-fatal failure; either kind of failure returns an
// empty string, so the following OpenTunnel is refused instead of the test stopping here.
std::string Login(const Sim& sim) {
  auto c = h3c::svpn::control::Client::New(sim.BaseURL(), true, std::chrono::seconds(20));
  if (!c) return {};
  auto s = (*c)->Connect(rt::Context::background(), User, Password, "", "CN", "", "", "");
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  return s->SvpnGInfo;
}

struct Opened {
  std::unique_ptr<tunnel::Conn> Conn;
  tunnel::Params Params;
};

// Dials and handshakes one tunnel with the given cookie. sim.Addr() is host:port, hence the
// port-required rule, and versions 1 and 2 pick the two request forms the simulator logs as
// form=full and form=short. On success the connection and the parameters the gateway sent are
// returned together.
rt::Result<Opened> OpenTunnel(const Sim& sim, const std::string& cookie, int version = 1) {
  tunnel::Config cfg;
  cfg.Gateway = *gateway::Parse(sim.Addr(), gateway::PortRule::Required);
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
std::optional<frame::Frame> NextFrame(tunnel::Conn& c, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  // The deadline covers only this read and is cleared afterwards, so later reads on the same
  // connection are not cut short by a stale deadline; a timeout, end of stream or any read error
  // all become nullopt.
  c.SetDeadline(rt::Clock::now() + timeout);
  auto f = c.ReadFrame();
  c.SetDeadline(std::nullopt);
  if (!f) return std::nullopt;
  return *f;
}

// Skips frames that are not packets, such as keep-alives and control frames, and gives each read
// only the time left, so the whole wait is bounded by `timeout`; the first packet frame ends the
// wait whether or not it parses.
std::optional<Parsed> NextPacket(tunnel::Conn& c, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = rt::Clock::now() + timeout;
  while (rt::Clock::now() < deadline) {
    auto f = NextFrame(c, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now()));
    if (!f) return std::nullopt;
    if (f->Header.Type == frame::TypePacket) return ParsePacket(f->Payload);
  }
  return std::nullopt;
}

rt::Result<> SendPacket(tunnel::Conn& c, const std::vector<uint8_t>& p) {
  return c.WriteFrame(frame::TypePacket, frame::SubtypePacket, p);
}

// A UDP query for an A record (type 1) from port 40000 of `src` to port 53 of the gateway; `id`
// lets a reply be matched to its query.
std::vector<uint8_t> DnsPacket(rt::IP src, const std::string& name, uint16_t id) {
  return UdpPacket(src, Gateway, 40000, 53, DnsQuery(name, 1, id));
}

// Rebuilds the assigned address from its four IPv4 bytes, as a plain IPv4 value like those parse4
// returns.
rt::IP IpOf(const tunnel::Params& p) {
  return rt::IP::v4(p.IP->as4());
}

TEST(GatesimTunnel, HandshakeParametersBothForms) {
  Sim sim(WithArgs({"--net", "198.19.0.0/16", "--routes", "198.19.0.0/16,198.18.7.0/24", "--dns", "198.19.0.1,198.19.0.2",
                    "--keepalive", "7"}));
  ASSERT_TRUE(sim.Ok());
  // The tunnels are kept here so that both are alive when the final status expects tunnels=2.
  std::vector<Opened> open;
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    auto cookie = Login(sim);
    auto t = OpenTunnel(sim, cookie, version);
    ASSERT_TRUE(t) << t.error().message();
    open.push_back(std::move(*t));
    auto& p = open.back().Params;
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
  // A well-formed cookie the simulator never issued: the gateway answers 403 and logs
  // cookie-unknown.
  auto t = OpenTunnel(sim, "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "tunnel: handshake not 200 OK: \"HTTP/1.1 403 Forbidden\"");
  EXPECT_TRUE(sim.WaitEvent("tunnel refused cookie-unknown"));

  // A raw client that sends no cookie at all.
  rt::TlsOptions insecure;
  insecure.insecure = true;
  auto tls = rt::dial_tls(rt::Context::background(), sim.Addr(), insecure);
  ASSERT_TRUE(tls) << tls.error().message();
  // Sends the tunnel request line with no cookie at all; the loop below reads until the gateway
  // hangs up or 5 s pass, so `reply` holds the whole answer.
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
  auto t = OpenTunnel(sim, Login(sim));
  ASSERT_TRUE(t) << t.error().message();
  rt::IP me = IpOf(t->Params);
  auto& c = *t->Conn;

  // Both names under intranet.demo resolve to the gateway address; nowhere.intranet.demo gets
  // reply code 3 (name error) and no addresses.
  struct Case {
    std::string Name;
    int Rcode;
    std::vector<std::string> A;
  } cases[] = {
      {"intranet.demo", 0, {"198.18.0.1"}},
      {"www.intranet.demo", 0, {"198.18.0.1"}},
      {"nowhere.intranet.demo", 3, {}},
  };
  // Pre-incremented in the loop, so the queries carry ids 0x4001 to 0x4003 and each reply must
  // echo its own.
  uint16_t id = 0x4000;
  for (auto& q : cases) {
    SCOPED_TRACE(q.Name);
    ASSERT_TRUE(SendPacket(c, DnsPacket(me, q.Name, ++id)));
    auto p = NextPacket(c);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->ChecksumsOk);
    EXPECT_EQ(p->Src, Gateway);
    EXPECT_EQ(p->Dst, me);
    EXPECT_EQ(p->Proto, 17);
    EXPECT_EQ(p->Sport, 53);
    EXPECT_EQ(p->Dport, 40000);
    auto r = ParseDnsReply(p->Payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Id, id);
    EXPECT_EQ(r->Rcode, q.Rcode);
    EXPECT_EQ(r->A, q.A);
  }
  EXPECT_TRUE(sim.WaitEvent("dns query name=nowhere.intranet.demo rcode=3"));

  // An echo request with id 77, sequence 3 and an 8-byte payload; the answer must be type 0 (echo
  // reply) with the same id, sequence and payload and valid checksums.
  ASSERT_TRUE(SendPacket(c, IcmpEcho(me, Gateway, 77, 3, "tarnwick")));
  auto echo = NextPacket(c);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpType, 0);
  EXPECT_EQ(echo->IcmpId, 77);
  EXPECT_EQ(echo->IcmpSeq, 3);
  EXPECT_TRUE(echo->ChecksumsOk);
  EXPECT_EQ(std::string(echo->Payload.begin(), echo->Payload.end()), "tarnwick");
}

TEST(GatesimTunnel, ForeignAndBrokenPacketsAreDropped) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = OpenTunnel(sim, Login(sim));
  ASSERT_TRUE(t);
  rt::IP me = IpOf(t->Params);
  auto& c = *t->Conn;
  // A spoofed source, a destination that is not the gateway, a truncated packet, garbage,
  // an empty frame and an IPv6 header: none is answered, and the tunnel keeps working.
  auto truncated = DnsPacket(me, "intranet.demo", 1);
  // Cut to 30 bytes, shorter than the length its own headers declare.
  truncated.resize(30);
  // In order: a spoofed source, a destination other than the gateway, the truncated query, 100
  // bytes of 0xff, an empty payload, and 8 bytes whose first nibble is IP version 6.
  std::vector<std::vector<uint8_t>> junk{
      DnsPacket(*rt::IP::parse4("198.18.0.99"), "intranet.demo", 2),
      UdpPacket(me, *rt::IP::parse4("198.18.0.2"), 40000, 53, DnsQuery("intranet.demo", 1, 3)),
      truncated,
      std::vector<uint8_t>(100, 0xff),
      {},
      std::vector<uint8_t>{0x60, 0, 0, 0, 0, 0, 17, 64},
  };
  for (auto& j : junk) ASSERT_TRUE(SendPacket(c, j));
  // An unknown frame type and subtype with a 3-byte payload; the simulator only logs it, as the
  // event below shows.
  ASSERT_TRUE(c.WriteFrame(9, 9, std::vector<uint8_t>{1, 2, 3}));
  // Id 4 differs from every id used by the junk, so an answer to any of them would arrive first
  // with a wrong id.
  ASSERT_TRUE(SendPacket(c, DnsPacket(me, "intranet.demo", 4)));
  auto p = NextPacket(c);
  ASSERT_TRUE(p);
  auto r = ParseDnsReply(p->Payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Id, 4);  // the first answer is the one to the good query
  EXPECT_TRUE(sim.WaitEvent("frame type=9 sub=9 len=3 user=alice"));
}

TEST(GatesimTunnel, KeepAliveIsLogged) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = OpenTunnel(sim, Login(sim));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Conn->Ping());
  EXPECT_TRUE(sim.WaitEvent("keepalive user=alice ip=198.18.0.10"));
}

TEST(GatesimFaults, UpdatePushesNewParameters) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = OpenTunnel(sim, Login(sim));
  ASSERT_TRUE(t);
  // The update is pushed at once as one frame on the open tunnel (type 3, subtype 2) whose payload
  // is the parameter text; the reply counts the one open tunnel.
  EXPECT_EQ(sim.Ctl("update ROUTES=198.18.9.0/24,198.18.10.0/24 DNS=198.18.0.53 exclude_routes=198.18.9.9/32"),
            "ok updated=1");
  auto f = NextFrame(*t->Conn);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Header.Type, 3);
  EXPECT_EQ(f->Header.Subtype, 2);
  auto p = tunnel::ParseParams(std::string(f->Payload.begin(), f->Payload.end()), false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Routes, (std::vector<std::string>{"198.18.9.0/24", "198.18.10.0/24"}));
  EXPECT_EQ(p->ExcludeRoutes, std::vector<std::string>{"198.18.9.9/32"});
  ASSERT_EQ(p->DNS.size(), 1u);
  EXPECT_EQ(p->DNS[0].text(), "198.18.0.53");
  // Only the keys given are sent, so the pushed parameters carry no address.
  EXPECT_FALSE(p->IP);
  EXPECT_TRUE(sim.WaitEvent("update tunnels=1 keys=ROUTES,DNS,exclude_routes"));

  // rfind(prefix, 0) == 0 is a starts-with check; the cases are no keys, a key without '=', an
  // empty key and a key containing '-'.
  for (auto* bad : {"update", "update ROUTES", "update =x", "update RO-UTES=x"})
    EXPECT_EQ(sim.Ctl(bad).rfind("error update", 0), 0u) << bad;
}

TEST(GatesimFaults, CloseSendsTheCloseFrameAndDropDoesNot) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto cookie = Login(sim);
  {
    auto t = OpenTunnel(sim, cookie);
    ASSERT_TRUE(t);
    // close sends a frame of type 4 and then hangs up; the read below must fail even though the
    // client keeps its end open.
    EXPECT_EQ(sim.Ctl("close"), "ok closed=1");
    auto f = NextFrame(*t->Conn);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Header.Type, 4);
    // The gateway hangs up after the close frame even if the client stays.
    t->Conn->SetDeadline(rt::Clock::now() + std::chrono::seconds(10));
    auto end = t->Conn->ReadFrame();
    ASSERT_FALSE(end);
    // The hang-up may surface as end of stream or as an error whose text says closed or reset; any
    // of these passes.
    EXPECT_TRUE(rt::is(end.error(), rt::ErrEOF) || end.error().message().find("closed") != std::string::npos ||
                end.error().message().find("reset") != std::string::npos)
        << end.error().message();
    EXPECT_TRUE(sim.WaitEvent("tunnel closed user=alice ip=198.18.0.10 reason=close"));
  }
  {
    // The cookie still works after a close: the client reconnects with it.
    auto t = OpenTunnel(sim, cookie);
    ASSERT_TRUE(t) << t.error().message();
    // drop hangs up without sending any frame, so the read must fail; the text after << is only
    // evaluated when the check fails.
    EXPECT_EQ(sim.Ctl("drop"), "ok dropped=1");
    t->Conn->SetDeadline(rt::Clock::now() + std::chrono::seconds(10));
    auto f = t->Conn->ReadFrame();
    EXPECT_FALSE(f) << "frame type " << int(f->Header.Type);
    EXPECT_TRUE(sim.WaitEvent("tunnel closed user=alice ip=198.18.0.10 reason=drop"));
  }
  // Both tunnels are gone, but the login session survives close and drop, hence sessions=1 and no
  // addresses in use.
  EXPECT_EQ(sim.Ctl("status"), "ok family=h3c tunnels=0 sessions=1 addresses=-");
}

TEST(GatesimFaults, ExpireForcesANewLoginThatKeepsTheAddress) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto cookie = Login(sim);
  auto t = OpenTunnel(sim, cookie);
  ASSERT_TRUE(t);
  rt::IP me = IpOf(t->Params);
  // expire ends the session: the tunnel already open keeps carrying traffic, as the DNS round trip
  // below shows, while the cookie can no longer open a new one.
  EXPECT_EQ(sim.Ctl("expire"), "ok expired=1");
  // The open tunnel goes on working...
  ASSERT_TRUE(SendPacket(*t->Conn, DnsPacket(me, "intranet.demo", 9)));
  EXPECT_TRUE(NextPacket(*t->Conn));
  // ...but the cookie no longer opens one.
  auto again = OpenTunnel(sim, cookie);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("403 Forbidden"), std::string::npos);
  // The old tunnel is closed before the new login, which must bring a different cookie but the
  // same address as before.
  t->Conn->Close();
  EXPECT_TRUE(sim.WaitEvent("tunnel closed"));

  auto fresh = Login(sim);
  EXPECT_NE(fresh, cookie);
  auto t2 = OpenTunnel(sim, fresh);
  ASSERT_TRUE(t2) << t2.error().message();
  EXPECT_EQ(IpOf(t2->Params), me);
}

TEST(GatesimFaults, StallHoldsTrafficForAWhile) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto t = OpenTunnel(sim, Login(sim));
  ASSERT_TRUE(t);
  rt::IP me = IpOf(t->Params);
  // stall 2 holds the tunnel's traffic: no answer may arrive in the first second, yet one must
  // arrive within ten, and it must answer the query sent during the stall.
  EXPECT_EQ(sim.Ctl("stall 2"), "ok stalled=1");
  ASSERT_TRUE(SendPacket(*t->Conn, DnsPacket(me, "intranet.demo", 11)));
  EXPECT_FALSE(NextPacket(*t->Conn, std::chrono::milliseconds(1000))) << "answered during the stall";
  auto p = NextPacket(*t->Conn, std::chrono::seconds(10));
  ASSERT_TRUE(p) << "no answer after the stall";
  EXPECT_EQ(ParseDnsReply(p->Payload)->Id, 11);

  // Missing, zero, negative, non-numeric and too large (5000) values are all refused with a reply
  // starting "error stall".
  for (auto* bad : {"stall", "stall 0", "stall -1", "stall x", "stall 5000"})
    EXPECT_EQ(sim.Ctl(bad).rfind("error stall", 0), 0u) << bad;
}

TEST(GatesimFaults, ControlFromTheCommandLine) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  // The program's --ctl mode sends one command to the running simulator's control socket and
  // prints the reply with a newline, exiting 0; an error reply such as the unknown command below
  // makes it exit 1.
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
