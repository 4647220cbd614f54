// The DPTech family driven by a small client written here from the wire format: the web
// login with its Base64 password, the GBK configuration, the UDP synchronisation and
// protected packets both ways to the in-process intranet, and each fault control.
#include <iconv.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "dptech/sslvpn/datagram.hpp"
#include "dptech/sslvpn/udp_sync.hpp"
#include "packets.hpp"
#include "pkg/https/client.hpp"
#include "pkg/rt/crypto.hpp"
#include "pkg/rt/udp.hpp"
#include "sim.hpp"
#include "tests/support/dptech_gateway.hpp"
#include "tests/support/wait.hpp"

namespace gatesim_test {
namespace {

using Gateway = testsupport::DPTechGateway;
using Bytes = std::vector<uint8_t>;

const rt::IP Intranet = *rt::IP::parse4("198.18.50.1");

std::string Utf8FromGb18030(const std::string& s) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv unavailable";
  std::string in = s, out(s.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == size_t(-1)) return "not GB18030";
  out.resize(out.size() - ol);
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(char(c));
    else if (c == ' ') out.push_back('+');
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  out.resize(size_t(n));
  return out;
}

std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  auto a = s.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = s.find(close, a);
  return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

struct Sa {
  uint32_t Spi = 0;
  uint16_t Sport = 0, Dport = 0;
  std::string EncKey, AuthKey;
};

struct Config {
  std::string Description;  // decoded
  uint32_t Net = 0, Mask = 0;
  Sa Out, In;
  std::vector<std::pair<uint32_t, uint32_t>> Routes;
};

// The web side of a client: the login steps, the configuration, keep-alive and logout.
struct Web {
  std::shared_ptr<https::Client> Client;
  std::string Base;

  explicit Web(const std::string& base) : Base(base) {
    https::Options o;
    o.Insecure = true;
    o.Redirect = https::Redirects::Follow;
    o.Timeout = std::chrono::seconds(10);
    Client = *https::Client::New(o);
  }

  https::Response Do(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    https::Request r;
    r.Method = method;
    r.URL = Base + path;
    r.Body = std::move(body);
    r.Headers = {"User-Agent: test", "Cache-Control: no-cache"};
    if (method == "POST") r.Headers.push_back("Content-Type: application/x-www-form-urlencoded");
    auto resp = Client->Do(rt::Context::background(), r);
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
      return {};
    }
    return *resp;
  }

  // The login steps; the answer to the POST.
  https::Response Login(const std::string& user, const std::string& password) {
    EXPECT_EQ(Do("GET", "/sslvpn/SSLVPN_IP_CONFIG").Status, 200);
    EXPECT_EQ(Do("GET", "/virtualRequest/sslvpn_login").Status, 200);
    return Do("POST", "/", "u_name=" + QueryEscape(user) + "&pawd=" + QueryEscape(Base64(password)) +
                               "&language=1&Submit_temp=Login");
  }
  std::string Cookie() { return Client->Jar().Get(Base, "Dptech_SSLID").value_or(""); }

  std::optional<Config> GetConfig() {
    auto r = Do("GET", "/sslvpn/SSLVPN_REQUEST_RES");
    if (r.Status != 200) return std::nullopt;
    const std::string decl = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
    EXPECT_TRUE(r.Body.starts_with(decl)) << r.Body;
    pugi::xml_document doc;
    std::string wrapped = "<root>" + r.Body.substr(r.Body.starts_with(decl) ? decl.size() : 0) + "</root>";
    if (!doc.load_buffer(wrapped.data(), wrapped.size(), pugi::parse_default, pugi::encoding_latin1)) return std::nullopt;
    auto root = doc.child("root");
    Config c;
    c.Description = Utf8FromGb18030(Between(r.Body, "<DESCRIPTION>", "</DESCRIPTION>"));
    c.Net = uint32_t(root.child("TUN_INFO").attribute("net").as_ullong());
    c.Mask = uint32_t(root.child("TUN_INFO").attribute("mask").as_ullong());
    auto sa = [&](const char* name) {
      auto e = root.child(name);
      return Sa{e.attribute("spi").as_uint(), uint16_t(e.attribute("sport").as_uint()),
                uint16_t(e.attribute("dport").as_uint()), e.attribute("encKey").value(), e.attribute("authKey").value()};
    };
    c.Out = sa("SA_OUT");
    c.In = sa("SA_IN");
    for (auto e : root.children("IP_RES"))
      c.Routes.emplace_back(uint32_t(e.attribute("net").as_ullong()), uint32_t(e.attribute("mask").as_ullong()));
    return c;
  }
};

rt::CBytes Of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void PutU32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// How a datagram is built; the defaults are the format's, the rest make faulty ones.
struct Make {
  int PadStart = 0;          // value of the first pad byte
  uint8_t NextHeader = 4;
  size_t ExtraCipher = 0;    // bytes appended to the ciphertext (before the ICV)
  int FlipBit = -1;          // a bit flipped after the ICV was computed
};

Bytes Protect(const Sa& sa, uint32_t seq, const Bytes& packet, const Make& m = {}) {
  size_t c = (packet.size() + 17) / 16 * 16;
  Bytes plain = packet;
  for (size_t i = 0; i < c - packet.size() - 2; i++) plain.push_back(uint8_t(m.PadStart + int(i)));
  plain.push_back(uint8_t(c - packet.size() - 2));
  plain.push_back(m.NextHeader);
  Bytes d;
  PutU32(d, sa.Spi);
  PutU32(d, seq);
  Bytes iv(16);
  EXPECT_TRUE(rt::random_fill(iv));
  d.insert(d.end(), iv.begin(), iv.end());
  auto aes = rt::Aes128Cbc::create(Of(sa.EncKey));
  EXPECT_TRUE(aes);
  Bytes ct(plain.size());
  EXPECT_TRUE(aes->encrypt(iv, plain, ct));
  d.insert(d.end(), ct.begin(), ct.end());
  d.insert(d.end(), m.ExtraCipher, 0x5a);
  auto icv = rt::HmacSha1::create(Of(sa.AuthKey))->sum(d);
  d.insert(d.end(), icv->begin(), icv->begin() + 12);
  if (m.FlipBit >= 0) d[size_t(m.FlipBit) / 8] ^= uint8_t(1 << (m.FlipBit % 8));
  return d;
}

// The IP packet of a datagram from the gateway, checked all the way; nullopt when any part
// is wrong.
std::optional<Bytes> Unprotect(const Sa& sa, const Bytes& d) {
  if (d.size() < 52 || (d.size() - 36) % 16 != 0) return std::nullopt;
  if (U32(d.data()) != sa.Spi) return std::nullopt;
  auto icv = rt::HmacSha1::create(Of(sa.AuthKey))->sum(rt::CBytes(d.data(), d.size() - 12));
  if (!rt::constant_time_equal(rt::CBytes(icv->data(), 12), rt::CBytes(d.data() + d.size() - 12, 12))) return std::nullopt;
  auto aes = rt::Aes128Cbc::create(Of(sa.EncKey));
  Bytes plain(d.size() - 36);
  if (!aes->decrypt(rt::CBytes(d.data() + 8, 16), rt::CBytes(d.data() + 24, plain.size()), plain)) return std::nullopt;
  size_t pad = plain[plain.size() - 2];
  if (plain.back() != 4 || pad + 2 > plain.size()) return std::nullopt;
  size_t len = plain.size() - pad - 2;
  for (size_t i = 0; i < pad; i++)
    if (plain[len + i] != i) return std::nullopt;
  plain.resize(len);
  return plain;
}

// The UDP side: synchronised, then packets both ways.
struct Tunnel {
  std::unique_ptr<rt::UdpSocket> Sock;
  rt::UdpAddress Sync, Data;
  Config Cfg;
  uint32_t Seq = 0;

  // One datagram within `ms`; nullopt on time-out.
  std::optional<Bytes> Read(int ms = 3000) {
    Bytes buf(4096);
    Sock->set_read_deadline(rt::Clock::now() + std::chrono::milliseconds(ms));
    auto n = Sock->read(buf);
    if (!n) return std::nullopt;
    buf.resize(*n);
    return buf;
  }
  void Send(const Bytes& d, bool to_sync = false) { ASSERT_TRUE(Sock->write_to(d, to_sync ? Sync : Data)); }
  void SendPacket(const Bytes& packet) { Send(Protect(Cfg.Out, Seq++, packet)); }
  std::optional<Parsed> NextPacket(int ms = 3000) {
    auto d = Read(ms);
    if (!d) return std::nullopt;
    auto p = Unprotect(Cfg.In, *d);
    if (!p) {
      ADD_FAILURE() << "a datagram from the gateway that does not open";
      return std::nullopt;
    }
    return ParsePacket(*p);
  }
};

std::optional<Bytes> SyncExchange(rt::UdpSocket& sock, const rt::UdpAddress& to, const std::string& cookie) {
  Bytes d{0, 0, 0, 0};
  d.insert(d.end(), cookie.begin(), cookie.end());
  if (!sock.write_to(d, to)) return std::nullopt;
  Bytes buf(1024);
  sock.set_read_deadline(rt::Clock::now() + std::chrono::seconds(2));
  auto n = sock.read(buf);
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
}

// Logged in, synchronised and configured, as the client does it (in that order).
std::optional<Tunnel> Connect(Web& web, const std::string& host, uint16_t sync_port = 1701) {
  auto r = web.Login(Gateway::User, Gateway::Password);
  if (r.Status != 200 || web.Cookie().empty()) {
    ADD_FAILURE() << "login: " << r.Status << " " << r.Body;
    return std::nullopt;
  }
  Tunnel t;
  t.Sock = *rt::UdpSocket::bind("127.0.0.1:0");
  t.Sync = *rt::UdpAddress::resolve(fmt::format("{}:{}", host, sync_port));
  auto ack = SyncExchange(*t.Sock, t.Sync, web.Cookie());
  if (!ack || std::string(ack->begin(), ack->end()) != "RECV") {
    ADD_FAILURE() << "no RECV";
    return std::nullopt;
  }
  auto cfg = web.GetConfig();
  if (!cfg) return std::nullopt;
  t.Cfg = *cfg;
  t.Data = *rt::UdpAddress::resolve(fmt::format("{}:{}", host, cfg->Out.Dport));
  return t;
}

rt::IP Ip(uint32_t v) { return rt::IP::v4(v); }

TEST(GatesimDPTech, LoginConfigurationAndPacketsBothWays) {
  Gateway gw;
  ASSERT_TRUE(gw.Ok());
  Web web(gw.BaseURL());
  auto t = Connect(web, gw.Host());
  ASSERT_TRUE(t);
  auto& c = t->Cfg;
  // The password went out as Base64 with its +, / and = escaped, and came through whole.
  auto posts = gw.Requests("POST", "/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].Body.find("pawd=" + QueryEscape(Base64(Gateway::Password)) + "&"), std::string::npos);
  EXPECT_TRUE(gw.WaitEvent("login ok user=alice ip=198.18.50.10 sessions=1"));

  EXPECT_EQ(c.Description, "SSL VPN 隧道配置");
  EXPECT_EQ(Ip(c.Net).text(), "198.18.50.10");
  EXPECT_EQ(Ip(c.Mask).text(), "255.255.255.0");
  ASSERT_EQ(c.Routes.size(), 2u);
  EXPECT_EQ(Ip(c.Routes[1].first).text(), "198.18.60.0");
  EXPECT_EQ(Ip(c.Routes[1].second).text(), "255.255.255.0");
  // The two directions' associations mirror each other around the client's port, which the
  // gateway learnt from the synchronisation.
  EXPECT_EQ(c.Out.Sport, t->Sock->local_port());
  EXPECT_EQ(c.In.Dport, t->Sock->local_port());
  EXPECT_EQ(c.In.Sport, c.Out.Dport);
  EXPECT_NE(c.Out.Dport, 1701);
  EXPECT_NE(c.Out.Spi, c.In.Spi);
  EXPECT_EQ(c.Out.EncKey.size(), 16u);
  EXPECT_EQ(c.In.EncKey.size(), 16u);
  EXPECT_TRUE(gw.WaitEvent("tunnel up user=alice ip=198.18.50.10 from=127.0.0.1:"));

  rt::IP me = Ip(c.Net);
  // A ping, a name lookup and a ping of every pad length: each answer comes back protected
  // under the inbound association with a growing sequence number.
  t->SendPacket(IcmpEcho(me, Intranet, 9, 1, "tarnwick"));
  auto echo = t->NextPacket();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpType, 0);
  EXPECT_EQ(echo->Dst, me);
  EXPECT_EQ(std::string(echo->Payload.begin(), echo->Payload.end()), "tarnwick");

  t->SendPacket(UdpPacket(me, Intranet, 40000, 53, DnsQuery("www.intranet.demo", 1, 0x77)));
  auto dns = t->NextPacket();
  ASSERT_TRUE(dns);
  auto reply = ParseDnsReply(dns->Payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->A, std::vector<std::string>{"198.18.50.1"});

  for (int extra = 0; extra < 16; extra++) {
    SCOPED_TRACE(extra);
    t->SendPacket(IcmpEcho(me, Intranet, 10, uint16_t(extra), std::string(size_t(extra), 'x')));
    auto e = t->NextPacket();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->IcmpSeq, extra);
    EXPECT_EQ(e->Payload.size(), size_t(extra));
  }

  EXPECT_EQ(gw.Ctl("status"), fmt::format("ok family=dptech tunnels=1 sessions=1 addresses=198.18.50.10 data-port={}",
                                         c.Out.Dport));
  Bytes keepalive{1};
  t->Send(keepalive);
  EXPECT_TRUE(gw.WaitEvent("keepalive user=alice ip=198.18.50.10 via=udp"));
  EXPECT_EQ(web.Do("POST", "/virtualRequest/SSLVPN_KEEP_ALIVE").Status, 200);
  EXPECT_TRUE(gw.WaitEvent("keepalive user=alice ip=198.18.50.10 via=web"));

  // A slow gateway: the logout is answered, and the session ended, only after the delay.
  EXPECT_EQ(gw.Ctl("logout-delay 1"), "ok logout-delay=1");
  auto t0 = rt::Clock::now();
  EXPECT_EQ(web.Do("GET", "/logout/").Status, 200);
  EXPECT_GE(rt::Clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_TRUE(gw.WaitEvent("logout user=alice ip=198.18.50.10"));
  EXPECT_TRUE(gw.WaitEvent("tunnel down user=alice ip=198.18.50.10 reason=logout rx=18 tx=18 dropped=0"));
  // The session is gone: its packets find no tunnel, a second logout is refused.
  t->SendPacket(IcmpEcho(me, Intranet, 9, 2, "late"));
  EXPECT_FALSE(t->Read(300));
  EXPECT_TRUE(gw.WaitEvent("udp drop reason=unknown-spi"));
  EXPECT_EQ(web.Do("GET", "/logout/").Status, 403);
}

TEST(GatesimDPTech, FailedLoginsDescribeWhyInGB18030) {
  auto opts = Gateway::DefaultOptions();
  opts.ShareLimit = 1;
  Gateway gw(opts);
  ASSERT_TRUE(gw.Ok());
  Web first(gw.BaseURL());
  ASSERT_EQ(first.Login(Gateway::User, Gateway::Password).Status, 200);
  ASSERT_FALSE(first.Cookie().empty());

  struct Case {
    std::string Name, Control, User, Password;
    std::string Description;  // empty: the login succeeds
    long Status = 200;
  } cases[] = {
      {"wrong password", "", Gateway::User, "pa ss+/=wore", "用户名或密码错误"},
      {"unknown user", "", "mallory", Gateway::Password, "用户名或密码错误"},
      {"sharing limit", "", Gateway::User, Gateway::Password, "该帐号公用数已达到上限"},
      {"refused as failed", "refuse-logins fail 1", "mallory", Gateway::Password, "用户名或密码错误"},
      {"refused at the limit", "refuse-logins limit 1", Gateway::User, Gateway::Password, "该帐号公用数已达到上限"},
      {"refused with a status", "refuse-logins status 1", Gateway::User, Gateway::Password, "", 503},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Control.empty()) {
      ASSERT_TRUE(gw.Ctl(c.Control).starts_with("ok ")) << c.Control;
    }
    Web web(gw.BaseURL());
    auto r = web.Login(c.User, c.Password);
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status != 200) continue;
    // A failed login leaves the cookie "deleted" and says why, in the gateway's encoding.
    EXPECT_EQ(web.Cookie(), "deleted");
    EXPECT_EQ(Utf8FromGb18030(Between(r.Body, "<DESCRIPTION>", "</DESCRIPTION>")), c.Description);
  }
  // The refusals were for one login each; the limit lifts with the first session's logout.
  EXPECT_EQ(first.Do("GET", "/logout/").Status, 200);
  Web again(gw.BaseURL());
  auto r = again.Login(Gateway::User, Gateway::Password);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.URL, gw.BaseURL() + "/sslvpn/portal");
  EXPECT_EQ(again.Cookie().size(), 32u);
  for (auto* e : {"login fail user=alice reason=password", "login fail user=mallory reason=password",
                  "login fail user=alice reason=share-limit sessions=1", "login refused user=mallory mode=fail",
                  "login refused user=alice mode=limit", "login refused user=alice mode=status"})
    EXPECT_EQ(gw.CountEvents(e), 1u) << e;
  EXPECT_EQ(gw.CountEvents("login ok user=alice"), 2u);

  // Control mistakes are refused with a reason.
  for (auto* bad : {"refuse-logins", "refuse-logins sometimes", "refuse-logins fail 0", "expire later", "drop -1",
                    "stall 0", "stall", "logout-delay -1", "update ROUTES=198.18.9.0/24", "bogus"})
    EXPECT_TRUE(gw.Ctl(bad).starts_with("error ")) << bad;
}

// The tunnel goes on through bad datagrams, a move of the client's address, a stall (which
// delays what it holds) and a close (which ends the tunnel but keeps the session).
TEST(GatesimDPTech, TheTunnelGoesOnThroughFaults) {
  Gateway gw;
  ASSERT_TRUE(gw.Ok());
  Web web(gw.BaseURL());
  auto t = Connect(web, gw.Host());
  ASSERT_TRUE(t);
  rt::IP me = Ip(t->Cfg.Net);
  auto ping = IcmpEcho(me, Intranet, 5, 1, "ping");
  Sa wrong_spi = t->Cfg.Out;
  wrong_spi.Spi ^= 0x10000;
  Sa wrong_key = t->Cfg.Out;
  wrong_key.AuthKey[0] ^= 1;

  struct Case {
    std::string Name;
    Bytes Datagram;
    std::string Reason;
  } cases[] = {
      {"too short", Bytes(36, 0x11), "short"},
      {"unknown SPI", Protect(wrong_spi, 1, ping), "unknown-spi"},
      {"forged ICV", Protect(wrong_key, 1, ping), "icv"},
      {"flipped ciphertext bit", Protect(t->Cfg.Out, 1, ping, {.FlipBit = 8 * 30 + 3}), "icv"},
      {"flipped sequence bit", Protect(t->Cfg.Out, 1, ping, {.FlipBit = 8 * 5}), "icv"},
      {"flipped ICV bit", Protect(t->Cfg.Out, 1, ping, {.FlipBit = 8 * 80 + 7}), "icv"},
      {"ciphertext not whole blocks", Protect(t->Cfg.Out, 1, ping, {.ExtraCipher = 5}), "length"},
      {"padding counted from 1", Protect(t->Cfg.Out, 1, IcmpEcho(me, Intranet, 5, 1, "p"), {.PadStart = 1}), "trailer"},
      {"next header not IPv4", Protect(t->Cfg.Out, 1, ping, {.NextHeader = 41}), "trailer"},
      {"an empty datagram", Bytes{}, "short"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    t->Send(c.Datagram);
    EXPECT_FALSE(t->Read(200));
    EXPECT_TRUE(gw.WaitEvent("udp drop reason=" + c.Reason));
  }
  // Only synchronisation is taken on the synchronisation port.
  t->Send(Protect(t->Cfg.Out, 2, ping), true);
  EXPECT_FALSE(t->Read(200));
  EXPECT_TRUE(gw.WaitEvent("udp drop reason=not-sync"));
  // An unknown cookie gets no acknowledgement at all.
  auto stranger = *rt::UdpSocket::bind("127.0.0.1:0");
  EXPECT_FALSE(SyncExchange(*stranger, t->Sync, "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(gw.WaitEvent("sync refused cookie-unknown"));

  t->SendPacket(ping);
  auto echo = t->NextPacket();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpType, 0);

  // The client's address moves (a new socket, as after a NAT rebinding): answers follow
  // its latest good datagram.
  t->Sock = *rt::UdpSocket::bind("127.0.0.1:0");
  t->SendPacket(IcmpEcho(me, Intranet, 5, 2, "moved"));
  echo = t->NextPacket();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpSeq, 2);
  EXPECT_TRUE(gw.WaitEvent("tunnel moved user=alice"));

  // stall: nothing is read or sent for that long; what waited then goes through, late.
  EXPECT_EQ(gw.Ctl("stall 1"), "ok stalled=1");
  auto t0 = rt::Clock::now();
  t->SendPacket(IcmpEcho(me, Intranet, 1, 3, "late"));
  echo = t->NextPacket(5000);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpSeq, 3);
  EXPECT_GE(rt::Clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_TRUE(gw.WaitEvent("stall seconds=1 tunnels=1"));

  // close: the tunnel ends on the gateway's side and the session stays, so datagrams are
  // dropped until the client synchronises again with the same cookie.
  EXPECT_EQ(gw.Ctl("close"), "ok closed=1");
  EXPECT_TRUE(gw.WaitEvent("tunnel down user=alice ip=198.18.50.10 reason=close"));
  EXPECT_EQ(gw.Ctl("status"), fmt::format("ok family=dptech tunnels=0 sessions=1 addresses=198.18.50.10 data-port={}",
                                          t->Cfg.Out.Dport));
  t->SendPacket(IcmpEcho(me, Intranet, 1, 4, "closed"));
  EXPECT_FALSE(t->Read(300));
  EXPECT_TRUE(gw.WaitEvent("udp drop reason=not-synchronised"));
  auto ack = SyncExchange(*t->Sock, t->Sync, web.Cookie());
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::string(ack->begin(), ack->end()), "RECV");
  EXPECT_TRUE(testsupport::Eventually([&] { return gw.CountEvents("tunnel up user=alice ip=198.18.50.10") == 2; }));
  t->SendPacket(IcmpEcho(me, Intranet, 1, 5, "again"));
  echo = t->NextPacket();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpSeq, 5);
}

TEST(GatesimDPTech, FaultControls) {
  auto opts = Gateway::DefaultOptions();
  opts.SessionTimeout = 2;
  Gateway gw(opts);
  ASSERT_TRUE(gw.Ok());
  Web web(gw.BaseURL());
  auto t = Connect(web, gw.Host());
  ASSERT_TRUE(t);
  rt::IP me = Ip(t->Cfg.Net);

  // drop: datagrams are lost both ways for that long, then traffic resumes on the same session.
  EXPECT_EQ(gw.Ctl("drop 1"), "ok dropped=1 seconds=1");
  t->SendPacket(IcmpEcho(me, Intranet, 1, 1, "lost"));
  EXPECT_FALSE(t->Read(300));
  ASSERT_TRUE(gw.WaitEvent("drop over lost=", std::chrono::seconds(5)));
  t->SendPacket(IcmpEcho(me, Intranet, 1, 2, "back"));
  auto echo = t->NextPacket();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpSeq, 2);

  // A session kept alive lives on; one that is not ends on its own.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(web.Do("POST", "/virtualRequest/SSLVPN_KEEP_ALIVE").Status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  EXPECT_EQ(gw.CountEvents("expiry"), 0u);
  ASSERT_TRUE(gw.WaitEvent("expiry user=alice ip=198.18.50.10 reason=idle", std::chrono::seconds(6)));
  EXPECT_TRUE(gw.WaitEvent("tunnel down user=alice ip=198.18.50.10 reason=idle"));
  auto r = web.Do("POST", "/virtualRequest/SSLVPN_KEEP_ALIVE");
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("sslvpn_login"), std::string::npos);

  // expire ends every session now; the next keep-alive shows it in the form asked for.
  struct Case {
    std::string Form;
    long Status;
    std::string Cookie, Body;
  } cases[] = {
      {"page", 200, "", "sslvpn_login"},
      {"cookie", 200, "deleted", ""},
      {"status", 403, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Form);
    Web w(gw.BaseURL());
    auto tn = Connect(w, gw.Host());
    ASSERT_TRUE(tn);
    std::string cookie = w.Cookie();
    EXPECT_EQ(gw.Ctl("expire " + c.Form), "ok expired=1");
    auto ka = w.Do("POST", "/virtualRequest/SSLVPN_KEEP_ALIVE");
    EXPECT_EQ(ka.Status, c.Status);
    EXPECT_EQ(w.Cookie(), c.Cookie.empty() ? cookie : c.Cookie);
    if (!c.Body.empty()) {
      EXPECT_NE(ka.Body.find(c.Body), std::string::npos);
    }
    // Its tunnel is gone with it.
    tn->SendPacket(IcmpEcho(Ip(tn->Cfg.Net), Intranet, 2, 1, "gone"));
    EXPECT_FALSE(tn->Read(300));
  }
  EXPECT_EQ(gw.CountEvents("expiry user=alice ip=198.18.50.10 reason=command"), 3u);
}

// A second check from the other side: the client's own protection and synchronisation,
// written apart from the simulator, against it.
TEST(GatesimDPTech, TheClientsProtectionAgrees) {
  namespace sslvpn = dptech::sslvpn;
  Gateway gw;
  ASSERT_TRUE(gw.Ok());
  Web web(gw.BaseURL());
  ASSERT_EQ(web.Login(Gateway::User, Gateway::Password).Status, 200);
  auto sock = *rt::UdpSocket::bind("0.0.0.0:0");
  auto sync = *rt::UdpAddress::resolve(fmt::format("{}:{}", gw.Host(), gw.SyncPort()));
  auto err = sslvpn::PerformUDPSync(rt::Context::background(), *sock, sync, web.Cookie());
  ASSERT_FALSE(err) << err.message();
  auto cfg = web.GetConfig();
  ASSERT_TRUE(cfg);
  auto sa = [](const Sa& s, bool out) {
    return sslvpn::SAEntry{s.Spi, Bytes(s.EncKey.begin(), s.EncKey.end()), Bytes(s.AuthKey.begin(), s.AuthKey.end()),
                           out ? s.Sport : s.Dport, out ? s.Dport : s.Sport};
  };
  auto out = sslvpn::OutboundProtection::Create(sa(cfg->Out, true));
  auto in = sslvpn::InboundProtection::Create(sa(cfg->In, false));
  ASSERT_TRUE(out && in);
  auto data = *rt::UdpAddress::resolve(fmt::format("{}:{}", gw.Host(), cfg->Out.Dport));
  rt::IP me = Ip(cfg->Net);
  Bytes d, buf(sslvpn::MaxDatagram);
  for (uint16_t extra = 0; extra < 20; extra++) {
    SCOPED_TRACE(extra);
    ASSERT_FALSE((*out)->Protect(extra, IcmpEcho(me, Intranet, 4, extra, std::string(extra, 'y')), d));
    ASSERT_TRUE(sock->write_to(d, data));
    sock->set_read_deadline(rt::Clock::now() + std::chrono::seconds(3));
    auto n = sock->read(buf);
    ASSERT_TRUE(n);
    auto packet = (*in)->Accept(rt::Bytes(buf.data(), *n));
    ASSERT_TRUE(packet) << packet.error().message();
    auto echo = ParsePacket(Bytes(packet->begin(), packet->end()));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->IcmpSeq, extra);
    EXPECT_TRUE(echo->ChecksumsOk);
  }
  EXPECT_EQ(gw.CountEvents("udp drop"), 0u);
}

// The program itself with the family: its options, its control socket and its events file.
TEST(GatesimDPTech, ProgramWithControlSocket) {
  SimOptions o = WithArgs({"--data-port", "1701", "--routes", "198.18.0.0/24", "--share-limit", "1"});
  o.Family = "dptech";
  o.Password = Gateway::Password;
  Sim sim(o);
  ASSERT_TRUE(sim.Ok());
  auto host = sim.Addr().substr(0, sim.Addr().rfind(':'));
  Web web(sim.BaseURL());
  auto t = Connect(web, host);
  ASSERT_TRUE(t);
  // One port carries both synchronisation and data when told so.
  EXPECT_EQ(t->Cfg.Out.Dport, 1701);
  t->SendPacket(IcmpEcho(*rt::IP::parse4("198.18.0.10"), *rt::IP::parse4("198.18.0.1"), 3, 1, "prog"));
  auto echo = t->NextPacket();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->IcmpType, 0);
  EXPECT_EQ(sim.Ctl("status"), "ok family=dptech tunnels=1 sessions=1 addresses=198.18.0.10 data-port=1701");
  EXPECT_EQ(sim.Ctl("refuse-logins limit"), "ok refuse-logins=limit count=all");
  EXPECT_TRUE(sim.WaitEvent("tunnel up user=alice ip=198.18.0.10"));
  EXPECT_TRUE(sim.WaitEvent("refuse-logins mode=limit count=all"));
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace gatesim_test
