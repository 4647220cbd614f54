// Names through the tunnel: the query bytes, what a reply must look like, and the order
// in which the engine asks.
#include <gtest/gtest.h>

#include <ares.h>
#include <netdb.h>

#include <chrono>
#include <random>

#include "pkg/userspace/dns.hpp"
#include "pkg/userspace/engine.hpp"
#include "tools/netlab/netns.hpp"
#include "tests/support/root.hpp"
#include "tools/netlab/servers.hpp"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Name(std::initializer_list<std::string> labels) {
  Bytes b;
  for (auto& l : labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

// Joins the parts in the order given, so a message can be assembled section by section.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Builds a 12-byte header with ID 0xABCD and big-endian flags. Only the low byte of the question
// and answer counts is set, and the authority and additional counts are zero. The low four bits of
// the flags are the rcode, so 0x8182 gives the "rcode 2" case below.
Bytes Header(uint16_t flags, uint16_t qd, uint16_t an) {
  return {0xAB, 0xCD, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

// Encodes a name in DNS wire form: each label gets a length byte before it, and a zero byte ends
// the name. For example, {"intranet", "example"} becomes 8 "intranet" 7 "example" 0, which is 18
// bytes.
const Bytes Question = Cat({Name({"intranet", "example"}), {0, 1, 0, 1}});
// Appends type (low byte only), class 1, TTL bytes 0,0,1,44 (1*256+44 = 300 seconds) and a
// one-byte rdata length, so rdata must stay under 256 bytes.
Bytes Rr(Bytes owner, uint16_t type, Bytes rdata) {
  return Cat({owner, {0, static_cast<uint8_t>(type), 0, 1, 0, 0, 1, 44, 0, static_cast<uint8_t>(rdata.size())}, rdata});
}
// A compression pointer: the top two bits set mark it as a pointer, and 0x0C is offset 12, the
// question's name.
const Bytes Ptr{0xC0, 0x0C};

}  // namespace

// The expected bytes are ID 0x1234, flags 0x0100 (recursion desired), one question, no other
// records, then the encoded name with type 1 and class 1.
TEST(DnsQuery, IntranetExampleBytes) {
  const Bytes want{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 'i', 'n', 't',
                   'r',  'a',  'n',  'e',  't',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x00, 0x00, 0x01,
                   0x00, 0x01};
  // A trailing dot must give the same bytes, not an extra empty label.
  for (auto host : {"intranet.example", "intranet.example."}) {
    SCOPED_TRACE(host);
    auto q = userspace::BuildAQuery(host, 0x1234);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(*q, want);
    // The same as the c-ares encoder without EDNS.
    unsigned char* buf = nullptr;
    int len = 0;
    // The arguments are class 1, type 1, ID 0x1234, rd = 1, and a max UDP size of 0, which leaves
    // out the EDNS record.
    ASSERT_EQ(ares_create_query(host, 1, 1, 0x1234, 1, &buf, &len, 0), ARES_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + len), want);
    ares_free_string(buf);
  }
  // The ID comes from the clock; everything else is fixed.
  auto q = userspace::BuildAQuery("intranet.example");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(Bytes(q->begin() + 2, q->end()), Bytes(want.begin() + 2, want.end()));
}

TEST(DnsQuery, NamesThatCannotBeEncoded) {
  // A label of 63 bytes is accepted and one of 64 is not. Empty labels, inside the name or at its
  // start, are rejected.
  const std::string l63(63, 'a'), l64(64, 'a');
  // 4 labels of 63 plus dots: 255 bytes with the final dot is the longest name.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
  // Adding one more character ("c") pushes the name over the limit, while the trailing-dot form of
  // the longest name is still accepted.
  ASSERT_EQ(longest.size() + 1, 255u);
  struct Case {
    std::string Host;
    bool Ok;
  } cases[] = {
      {l63 + ".example", true}, {l64 + ".example", false}, {"a..example", false}, {".example", false},
      {longest, true},          {longest + "c", false},    {longest + ".", true},   {"single", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(userspace::BuildAQuery(c.Host, 1).has_value(), c.Ok);
  }
}

// In these cases the parser skips the CNAME and AAAA records and returns the first A. It ignores
// the ID and question, rejects messages without the response bit, turns a nonzero rcode into an
// error, and reports any count or length that runs past the data as truncation.
TEST(DnsReply, FirstARecordOfTheAnswerSection) {
  struct Case {
    const char* Name;
    Bytes Msg;
    std::string Want;  // dotted address, or the error text
  } cases[] = {
      {"one A, compressed owner", Cat({Header(0x8180, 1, 1), Question, Rr(Ptr, 1, {10, 1, 2, 3})}), "10.1.2.3"},
      {"two A: the first", Cat({Header(0x8180, 1, 2), Question, Rr(Ptr, 1, {10, 1, 2, 3}), Rr(Ptr, 1, {10, 1, 2, 4})}), "10.1.2.3"},
      {"CNAME then A", Cat({Header(0x8180, 1, 2), Question, Rr(Ptr, 5, Name({"web", "intranet", "example"})), Rr(Name({"web", "intranet", "example"}), 1, {10, 9, 9, 9})}), "10.9.9.9"},
      {"AAAA then A", Cat({Header(0x8180, 1, 2), Question, Rr(Ptr, 28, Bytes(16, 1)), Rr(Ptr, 1, {10, 7, 7, 7})}), "10.7.7.7"},
      {"ID and question are not compared", Cat({Header(0x8180, 1, 1), Name({"other", "example"}), {0, 1, 0, 1}, Rr(Ptr, 1, {10, 1, 2, 3})}), "10.1.2.3"},
      {"no question section", Cat({Header(0x8180, 0, 1), Rr(Name({"x"}), 1, {10, 1, 2, 3})}), "10.1.2.3"},
      {"no answers", Cat({Header(0x8180, 1, 0), Question}), "no A record in response"},
      {"only AAAA", Cat({Header(0x8180, 1, 1), Question, Rr(Ptr, 28, Bytes(16, 1))}), "no A record in response"},
      {"A record of 16 bytes", Cat({Header(0x8180, 1, 1), Question, Rr(Ptr, 1, Bytes(16, 1))}), "dns: A record of 16 bytes"},
      {"not a response", Cat({Header(0x0100, 1, 1), Question, Rr(Ptr, 1, {10, 1, 2, 3})}), "dns: message is not a response"},
      {"server failure", Cat({Header(0x8182, 1, 1), Question, Rr(Ptr, 1, {10, 1, 2, 3})}), "dns: server answered rcode 2"},
      {"NXDOMAIN", Cat({Header(0x8183, 1, 0), Question}), "dns: server answered rcode 3"},
      {"answer count beyond the data", Cat({Header(0x8180, 1, 3), Question, Rr(Ptr, 28, Bytes(16, 1))}), "dns: truncated message"},
      {"rdata beyond the data", Cat({Header(0x8180, 1, 1), Question, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 200, 10}}), "dns: truncated message"},
      {"reserved label type", Cat({Header(0x8180, 1, 1), {0x80, 0}, {0, 1, 0, 1}}), "dns: truncated message"},
      {"empty", {}, "dns: truncated message"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto a = userspace::ParseA(c.Msg);
    // Success compares the dotted text and failure compares the message, so a single table covers
    // both outcomes.
    if (a)
      EXPECT_EQ(a->text(), c.Want);
    else
      EXPECT_EQ(a.error().message(), c.Want);
  }
}

TEST(DnsReply, MalformedRepliesNeverCrash) {
  const Bytes good = Cat({Header(0x8180, 1, 2), Question, Rr(Ptr, 5, Name({"web", "intranet", "example"})),
                          Rr(Name({"web", "intranet", "example"}), 1, {10, 9, 9, 9})});
  // c-ares agrees on the well-formed reply.
  hostent* he = nullptr;
  // c-ares serves as the reference: h_addr_list[0] is the first address it found, and it is 4
  // bytes long.
  ASSERT_EQ(ares_parse_a_reply(good.data(), static_cast<int>(good.size()), &he, nullptr, nullptr), ARES_SUCCESS);
  auto theirs = rt::IP::from_bytes(std::span(reinterpret_cast<const uint8_t*>(he->h_addr_list[0]), 4));
  ares_free_hostent(he);
  ASSERT_TRUE(theirs.has_value());
  auto mine = userspace::ParseA(good);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(*mine, *theirs);

  // Every truncation, and many random corruptions, end in a value or an error.
  for (size_t n = 0; n < good.size(); n++) EXPECT_FALSE(userspace::ParseA(std::span(good.data(), n)).has_value()) << n;
  // The fixed seed makes the corruptions repeatable. Each copy gets 1 to 4 random bytes
  // overwritten, and the result is discarded: the loop only has to finish.
  std::mt19937 g(42);
  for (int i = 0; i < 20000; i++) {
    Bytes m = good;
    for (int k = 0; k < 1 + static_cast<int>(g() % 4); k++) m[g() % m.size()] = static_cast<uint8_t>(g());
    (void)userspace::ParseA(m);
  }
}

// Lookups through a real DNS server on the kernel side of the tunnel.
class DnsThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_SKIP_UNLESS_ROOT();
    auto link = netlab::TunLink::Create({.Subnet = 0});
    ASSERT_TRUE(link.has_value()) << link.error().message();
    link_ = std::move(*link);
    auto dns = netlab::DnsServer::Start(link_->Ns(), link_->PeerIp());
    ASSERT_TRUE(dns.has_value()) << dns.error().message();
    dns_ = std::move(*dns);
    dns_->Add("echo.test", {198, 18, 0, 1});
    auto srv = netlab::KernelServer::Start(link_->Ns(), link_->PeerIp() + ":7", netlab::KernelServer::Mode::Echo);
    ASSERT_TRUE(srv.has_value());
    srv_ = std::move(*srv);
    userspace::Config cfg;
    cfg.Device = link_->GetChannel();
    cfg.IP = link_->EngineIp();
    cfg.PrefixLen = 24;
    cfg.SOCKSAddr = "127.0.0.1:0";
    // An IPv6 server first: never asked.
    cfg.DNS = {*rt::IP::parse("fd00::53"), rt::IP::v4({198, 18, 0, 1})};
    auto e = userspace::Engine::New(cfg);
    ASSERT_TRUE(e.has_value());
    engine_ = std::move(*e);
    // Start returns an error that is false on success.
    ASSERT_FALSE(engine_->Start(rt::Context::background()));
  }
  void TearDown() override {
    // engine_ stays null when SetUp skipped or stopped early, so Close is guarded.
    if (engine_) engine_->Close();
  }
  std::unique_ptr<netlab::TunLink> link_;
  std::unique_ptr<netlab::DnsServer> dns_;
  std::unique_ptr<netlab::KernelServer> srv_;
  std::unique_ptr<userspace::Engine> engine_;
};

TEST_F(DnsThroughTunnel, AsksOnlyTheIPv4ServerAndDialsTheAnswer) {
  // The mixed-case name reaches the server in lower case. Since a single name is recorded,
  // fd00::53 was never asked.
  auto ip = engine_->Resolve(rt::Context::background(), "Echo.Test");
  ASSERT_TRUE(ip.has_value()) << ip.error().message();
  EXPECT_EQ(ip->text(), "198.18.0.1");
  EXPECT_EQ(dns_->Names(), std::vector<std::string>{"echo.test"});

  auto s = engine_->DialHostPort(rt::Context::background(), "echo.test", 7);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->write(std::string("hi")).has_value());
  uint8_t b[2];
  ASSERT_TRUE(rt::read_full(**s, b).has_value());
  // Two questions means the dial looked the name up again instead of reusing the answer from
  // Resolve.
  EXPECT_EQ(dns_->Questions(), 2u);
}

// The proxies' lookups run on the engine's loop; the name a SOCKS5 client sends is asked
// of the tunnel's server like a blocking caller's.
TEST_F(DnsThroughTunnel, ProxiedNamesAreAskedThroughTheTunnel) {
  auto c = rt::dial_tcp(rt::Context::background(), engine_->SOCKSAddr(), 5s);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  (*c)->set_deadline(rt::Clock::now() + 20s);
  const std::string name = "Echo.Test";
  // This sends the greeting (version 5, one method, no auth) and the CONNECT request (address type
  // 3, a name) in one write, followed by the length byte, the name and port 7 in big-endian.
  std::string req = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) + name + std::string("\x00\x07", 2);
  ASSERT_TRUE((*c)->write(req).has_value());
  // The reply is 2 bytes of method choice plus a 10-byte CONNECT reply with an IPv4 address, so
  // rep[3] is the reply code.
  uint8_t rep[12];
  ASSERT_TRUE(rt::read_full(**c, rep).has_value());
  EXPECT_EQ(rep[3], 0) << "SOCKS CONNECT to a name";
  ASSERT_TRUE((*c)->write(std::string("ping")).has_value());
  uint8_t back[4];
  ASSERT_TRUE(rt::read_full(**c, back).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), "ping");
  EXPECT_EQ(dns_->Names(), std::vector<std::string>{"echo.test"});
}

TEST_F(DnsThroughTunnel, LiteralsMakeNoQueries) {
  // A dotted IPv4 literal is dialed directly, an IPv6 literal is refused because only IPv4 is
  // reachable, and an IPv4-mapped IPv6 literal is unwrapped to its IPv4 address.
  auto s = engine_->DialHostPort(rt::Context::background(), "198.18.0.1", 7);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto v6 = engine_->DialHostPort(rt::Context::background(), "fd00::1", 80);
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().message(), "no IPv4 address for \"fd00::1\"");
  auto mapped = engine_->Resolve(rt::Context::background(), "::ffff:198.18.0.1");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->text(), "198.18.0.1");
  EXPECT_EQ(dns_->Questions(), 0u);
}

TEST_F(DnsThroughTunnel, UnknownNamesGoToTheSystemResolver) {
  // NXDOMAIN from the tunnel's server; "localhost" is answered locally by the host.
  auto ip = engine_->Resolve(rt::Context::background(), "localhost");
  ASSERT_TRUE(ip.has_value()) << ip.error().message();
  EXPECT_EQ(ip->text(), "127.0.0.1");
  EXPECT_EQ(dns_->Names(), std::vector<std::string>{"localhost"});
}

TEST_F(DnsThroughTunnel, SilentServerHonoursTheContext) {
  dns_->SetSilent(true);
  // The context's deadline is earlier than the 5 s of a lookup.
  auto [ctx, cancel] = rt::Context::background().with_timeout(300ms);
  auto t0 = rt::Clock::now();
  auto a = engine_->Resolve(ctx, "echo.test");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "resolve \"echo.test\": context deadline exceeded");
  EXPECT_LT(rt::Clock::now() - t0, 2s);
  // Cancelled: resolve stops instead of going on to the system resolver.
  auto [c2, cancel2] = rt::Context::background().with_cancel();
  // The thread cancels after 200 ms while Resolve is still waiting on the silent server.
  std::thread canceller([&, cancel2 = cancel2] {
    std::this_thread::sleep_for(200ms);
    cancel2();
  });
  auto r = engine_->Resolve(c2, "echo.test");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "resolve \"echo.test\": context canceled");
  // Each of the two Resolve calls asked the silent server exactly once.
  EXPECT_EQ(dns_->Questions(), 2u);
}
