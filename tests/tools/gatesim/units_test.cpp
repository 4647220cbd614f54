// The simulator's pieces that need no process: the name server's answers (checked with
// c-ares as an independent decoder), the command line, addresses, the content pattern and
// the H3C tunnel's frames.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "packets.hpp"
#include "tools/gatesim/content.hpp"
#include "tools/gatesim/dns.hpp"
#include "tools/gatesim/h3c/frame.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/options.hpp"
#include "pkg/rt/net.hpp"

namespace gatesim_test {
namespace {

using namespace tools::gatesim;

// Two names the name server knows; every other name is unknown to it.
DnsZone Zone() {
  DnsZone z;
  z.A["intranet.demo"] = *rt::IP::parse4("198.18.0.1");
  z.A["files.example"] = *rt::IP::parse4("198.18.5.5");
  return z;
}

TEST(GatesimDnsAnswer, QueriesFromAStandardEncoder) {
  // Type 1 asks for A and 28 for AAAA; Rcode is the expected reply code and A the expected
  // addresses, in order.
  struct Case {
    const char* Name;
    int Type;
    int Rcode;
    std::vector<std::string> A;
  } cases[] = {
      {"intranet.demo", 1, DnsNoError, {"198.18.0.1"}},
      {"INTRANET.Demo.", 1, DnsNoError, {"198.18.0.1"}},  // names are case-blind, the root dot optional
      {"files.example", 1, DnsNoError, {"198.18.5.5"}},
      {"intranet.demo", 28, DnsNoError, {}},  // AAAA of a known name: no data, no error
      {"nowhere.demo", 1, KDnsNxDomain, {}},
      {"demo", 1, KDnsNxDomain, {}},
  };
  // Pre-incremented, so the queries use ids 101 to 106; each reply must carry its query's id, the
  // response bit, and as many answer records as expected addresses.
  uint16_t id = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto q = DnsQuery(c.Name, c.Type, ++id);
    ASSERT_FALSE(q.empty());
    auto reply = DnsAnswer(q, Zone());
    ASSERT_TRUE(reply);
    auto r = ParseDnsReply(*reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Id, id);
    EXPECT_TRUE(r->Qr);
    EXPECT_EQ(r->Rcode, c.Rcode);
    EXPECT_EQ(r->A, c.A);
    EXPECT_EQ(r->Answers, int(c.A.size()));
  }
}

TEST(GatesimDnsAnswer, MalformedMessages) {
  auto good = DnsQuery("intranet.demo", 1, 7);
  // Returns a copy of the good query with one change applied, so each case differs from a valid
  // query in a single place.
  auto with = [&](auto change) {
    auto q = good;
    change(q);
    return q;
  };
  // Not a query at all: dropped without an answer (no reply loops, nothing to say).
  EXPECT_FALSE(DnsAnswer(std::vector<uint8_t>(5, 0), Zone()));
  // Setting the top bit of byte 2, the QR flag, marks the message as a response; like the 5 zero
  // bytes above, shorter than the 12-byte header, it gets no reply at all.
  EXPECT_FALSE(DnsAnswer(with([](auto& q) { q[2] |= 0x80; }), Zone()));

  // Each of these still gets a reply that keeps id 7, has no answers and names the fault in its
  // code. Three bytes off the end cut into the type and class; byte 5 is the low byte of the
  // question count; byte 12 is the first label's length, where 0xc0 starts a compression pointer
  // and 60 runs past the message; the opcode sits in bits 3 to 6 of byte 2, and mask 0x87 keeps
  // the other flags while opcode 2 (status) is set.
  struct Case {
    const char* What;
    std::vector<uint8_t> Q;
    int Rcode;
  } cases[] = {
      {"truncated question", std::vector<uint8_t>(good.begin(), good.end() - 3), DnsFormErr},
      {"two questions", with([](auto& q) { q[5] = 2; }), DnsFormErr},
      {"no question", with([](auto& q) { q[5] = 0; }), DnsFormErr},
      {"compressed name", with([](auto& q) { q[12] = 0xc0; }), DnsFormErr},
      {"label past the end", with([](auto& q) { q[12] = 60; }), DnsFormErr},
      {"status opcode", with([](auto& q) { q[2] = uint8_t((q[2] & 0x87) | (2 << 3)); }), DnsNotImp},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto reply = DnsAnswer(c.Q, Zone());
    ASSERT_TRUE(reply);
    auto r = ParseDnsReply(*reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Id, 7);
    EXPECT_EQ(r->Rcode, c.Rcode);
    EXPECT_EQ(r->Answers, 0);
  }
}

TEST(GatesimOptions, DefaultsAndValues) {
  // Options come as "--name value" or "--name=value"; each --password belongs to the --account
  // before it, giving two accounts. Routes are split on commas with spaces dropped, the --host
  // name is lowercased without its trailing dot, the gateway is the net's first host and keepalive
  // 0 is accepted.
  auto o = ParseOptions({"--account", "a", "--password", "p", "--account=b", "--password=q r", "--net", "198.19.0.0/16",
                          "--routes", "198.19.0.0/16, 198.18.7.0/24", "--dns", "198.19.0.53", "--keepalive", "0",
                          "--host", "Wiki.Demo.=198.19.4.4", "--no-logout-url"},
                         "");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Family, "h3c");
  EXPECT_EQ(o->Listen, "127.0.0.1:0");
  EXPECT_EQ(o->Backend, "internal");
  ASSERT_EQ(o->Accounts.size(), 2u);
  EXPECT_EQ(o->Accounts[1].User, "b");
  EXPECT_EQ(o->Accounts[1].Password, "q r");
  EXPECT_EQ(o->GetGateway().text(), "198.19.0.1");
  EXPECT_EQ(o->Routes, (std::vector<std::string>{"198.19.0.0/16", "198.18.7.0/24"}));
  ASSERT_EQ(o->DnsServers().size(), 1u);
  EXPECT_EQ(o->DnsServers()[0].text(), "198.19.0.53");
  EXPECT_EQ(o->Keepalive, 0);
  ASSERT_EQ(o->Hosts.size(), 1u);
  EXPECT_EQ(o->Hosts[0].first, "wiki.demo");
  EXPECT_FALSE(o->LogoutUrl);

  auto d = ParseOptions({"--account", "a"}, "from-env");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Accounts[0].Password, "from-env");
  EXPECT_EQ(d->Net.text(), "198.18.0.0/24");
  EXPECT_EQ(d->DnsServers()[0].text(), "198.18.0.1");
  EXPECT_EQ(d->Keepalive, 30);
}

// Each bad command line must fail with a message containing the expected text. The fallback
// password is empty here, so an account without --password fails; --sync-port needs 1..65535 while
// --data-port accepts 0, and --net refuses set host bits and prefixes outside 8..28.
TEST(GatesimOptions, BadConfiguration) {
  struct Case {
    std::vector<std::string> Args;
    const char* Error;
  } cases[] = {
      {{}, "--account is required"},
      {{"--account", "a"}, "no --password and GATESIM_PASSWORD is empty"},
      {{"--password", "p"}, "--password must follow its --account"},
      {{"--account", "a", "--password", "p", "--password", "q"}, "--password must follow its --account"},
      {{"--account", "a", "--password", "p", "--bogus"}, "unknown option \"--bogus\""},
      {{"--account", "a", "--password"}, "--password needs a value"},
      {{"--account", "a", "--password", "p", "--sync-port", "0"}, "--sync-port: want a number from 1 to 65535"},
      {{"--account", "a", "--password", "p", "--data-port", "65536"}, "--data-port: want a number from 0 to 65535"},
      {{"--account", "a", "--password", "p", "--session-timeout", "soon"}, "--session-timeout: want a number"},
      {{"--account", "a", "--password", "p", "--share-limit", "-1"}, "--share-limit: want a number from 0 to 1000"},
      {{"--account", "a", "--password", "p", "--family", "acme"}, "unknown family"},
      {{"--account", "a", "--password", "p", "--backend", "kernel"}, "--backend: want internal or tun"},
      {{"--account", "a", "--password", "p", "--net", "198.18.0.1/24"}, "--net: not a network address"},
      {{"--account", "a", "--password", "p", "--net", "198.18.0.0/30"}, "--net: prefix must be 8..28"},
      {{"--account", "a", "--password", "p", "--routes", "198.18.0.0"}, "--routes: not a network address"},
      {{"--account", "a", "--password", "p", "--dns", "198.18.0.256"}, "--dns: not an IPv4 address"},
      {{"--account", "a", "--password", "p", "--keepalive", "-1"}, "--keepalive: want a number from 0 to 3600"},
      {{"--account", "a", "--password", "p", "--keepalive", "5s"}, "--keepalive: want a number"},
      {{"--account", "a", "--password", "p", "--host", "=198.18.0.1"}, "--host: want NAME=IPv4"},
      {{"--account", "a", "--password", "p", "--no-logout-url=yes"}, "--no-logout-url takes no value"},
  };
  for (auto& c : cases) {
    auto o = ParseOptions(c.Args, "");
    ASSERT_FALSE(o) << c.Error;
    EXPECT_NE(o.error().message().find(c.Error), std::string::npos) << o.error().message();
  }
}

TEST(GatesimAddresses, ParseAndNetworks) {
  // parse4 accepts only four decimal parts of 0..255 with no leading zeros, signs or spaces, and
  // no IPv6 forms, IPv4-mapped ones included.
  for (auto* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "-1.2.3.4", "::1", "::ffff:1.2.3.4"})
    EXPECT_FALSE(rt::IP::parse4(bad)) << bad;
  EXPECT_EQ(rt::IP::parse4("198.18.0.10")->text(), "198.18.0.10");
  auto n = ParseNet4("198.18.0.0/24");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->contains(*rt::IP::parse4("198.18.0.255")));
  EXPECT_FALSE(n->contains(*rt::IP::parse4("198.18.1.0")));
  // NetHost(n, 1) is the first host; a /24 spans 2^8 = 256 addresses, and its mask has the top 24
  // bits set, 0xffffff00.
  EXPECT_EQ(NetHost(*n, 1).text(), "198.18.0.1");
  EXPECT_EQ(NetSize(*n), 256u);
  EXPECT_EQ(NetMask(*n), 0xffffff00u);
  // /0 is a valid net, while a prefix above 32, a missing prefix, set host bits and IPv6 forms are
  // refused.
  EXPECT_TRUE(ParseNet4("0.0.0.0/0"));
  EXPECT_FALSE(ParseNet4("198.18.0.0/33"));
  EXPECT_FALSE(ParseNet4("198.18.0.0/"));
  EXPECT_FALSE(ParseNet4("198.18.0.1/24"));  // host bits set
  EXPECT_FALSE(ParseNet4("::ffff:198.18.0.0/120"));
}

TEST(GatesimContent, PatternSlicesAgreeWithTheDefinition) {
  // Fill must give, for any absolute offset, the bytes ContentByte defines.
  auto& p = ContentPattern::Get();
  // Slices that cross the period, and offsets far beyond it, match byte by byte.
  for (uint64_t off : {uint64_t(0), ContentPeriod - 3, uint64_t(5) * ContentPeriod + 17, uint64_t(1) << 33}) {
    std::vector<uint8_t> buf(70000);
    p.Fill(off, buf);
    for (size_t i = 0; i < buf.size(); i += 997) ASSERT_EQ(buf[i], ContentByte(off + i)) << off;
    EXPECT_EQ(p.Mismatch(off, buf), buf.size());
    buf[4321] ^= 1;
    EXPECT_EQ(p.Mismatch(off, buf), 4321u);
  }
  // Not a short repetition: neighbouring bytes differ in most places.
  int same = 0;
  // At most 49 of 1000 neighbouring pairs, under 5%, may be equal.
  for (uint64_t i = 0; i < 1000; i++) same += ContentByte(i) == ContentByte(i + 1);
  EXPECT_LT(same, 50);
}

TEST(GatesimHttp, FormValues) {
  // Percent escapes and '+' are decoded: %3C is '<', %26 '&', %2F '/'. An empty value comes back
  // as "", while a missing key, a bad hex escape or an escape cut short gives nullopt.
  EXPECT_EQ(FormValue("request=%3Cdata%3Ea+b%26c%3C%2Fdata%3E", "request"), "<data>a b&c</data>");
  EXPECT_EQ(FormValue("x=1&request=", "request"), "");
  EXPECT_FALSE(FormValue("x=1", "request"));
  EXPECT_FALSE(FormValue("request=%zz", "request"));
  EXPECT_FALSE(FormValue("request=%4", "request"));
}

// The wire bytes are written out by hand: the simulator's framing is checked against the
// format itself, not against another encoder.
TEST(GatesimH3CFrame, EncodesHeaderThenPayload) {
  namespace frame = tools::gatesim::h3c::frame;
  // The header is four bytes: type, subtype and a big-endian 16-bit payload length. The close
  // frame with no payload is 4,0,0,0; the control frame is 3,2,0,3 followed by its three bytes.
  std::vector<uint8_t> out;
  ASSERT_TRUE(frame::AppendFrame(out, frame::TypeClose, 0, {}));
  const std::vector<uint8_t> payload = {0x45, 0x00, 0x01};
  ASSERT_TRUE(frame::AppendFrame(out, frame::TypeControl, frame::SubtypeNetUpdate, payload));
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 0, 0, 0, 3, 2, 0, 3, 0x45, 0x00, 0x01}));

  // MaxPayload is 65535, the most the 16-bit length holds, so that header reads 0xff,0xff; one
  // byte more is refused and nothing is appended.
  std::vector<uint8_t> largest(frame::MaxPayload, 0xab);
  out.clear();
  ASSERT_TRUE(frame::AppendFrame(out, frame::TypePacket, frame::SubtypePacket, largest));
  EXPECT_EQ(out.size(), 4 + 65535u);
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)), (std::vector<uint8_t>{1, 0, 0xff, 0xff}));
  largest.push_back(0);
  EXPECT_FALSE(frame::AppendFrame(out, frame::TypePacket, frame::SubtypePacket, largest));
  EXPECT_EQ(out.size(), 4 + 65535u);  // nothing of the refused frame
}

TEST(GatesimH3CFrame, ReadsWhatTheClientSends) {
  namespace frame = tools::gatesim::h3c::frame;
  struct Case {
    const char* Name;
    std::vector<uint8_t> Wire;
    std::vector<frame::Frame> Want;
    std::string Error;  // of the read after the frames; empty: a clean end
  };
  // The first wire holds a keep-alive (type 2, subtype 1, empty) then a packet frame with a 2-byte
  // payload; the other two end inside a header or a payload and must fail with exactly the
  // messages given.
  const std::vector<Case> cases = {
      {"keep-alive then packet", {2, 1, 0, 0, 1, 7, 0, 2, 0xde, 0xad}, {{2, 1, {}}, {1, 7, {0xde, 0xad}}}, ""},
      {"cut in the header", {2, 1, 0}, {}, "frame header: unexpected EOF"},
      {"cut in the payload", {1, 0, 0, 5, 1, 2}, {}, "frame payload (5 bytes, type 1): unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int fds[2];
    // A connected Unix socket pair: bytes written to fds[0] are read from fds[1].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    rt::FdStream client(fds[0]), gateway(fds[1]);
    ASSERT_TRUE(client.write(rt::CBytes(c.Wire)));
    ::shutdown(fds[0], SHUT_WR);
    // StartsWithWholeFrame must be true exactly for the wire that begins with a complete frame.
    EXPECT_TRUE(frame::StartsWithWholeFrame(c.Wire) == !c.Want.empty());
    for (auto& want : c.Want) {
      auto f = frame::ReadFrame(gateway);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->Type, want.Type);
      EXPECT_EQ(f->Subtype, want.Subtype);
      EXPECT_EQ(f->Payload, want.Payload);
    }
    // Shutting down the write side makes the read after the last frame see end of stream; a clean
    // end must be ErrEOF, a cut frame its exact message.
    auto end = frame::ReadFrame(gateway);
    ASSERT_FALSE(end);
    if (c.Error.empty())
      EXPECT_TRUE(rt::is(end.error(), rt::ErrEOF)) << end.error().message();
    else
      EXPECT_EQ(end.error().message(), c.Error);
  }
}

}  // namespace
}  // namespace gatesim_test
