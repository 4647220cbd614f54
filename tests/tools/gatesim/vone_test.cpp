// The VONE family of the simulator program, driven by the test's own client of the portal and
// the tunnel: captcha modes, the login reply, packets through the internal backend, error
// frames, logout and refresh, the TLS modes, and input no gateway should choke on.
#include <png.h>

#include <gtest/gtest.h>

#include <regex>

#include "packets.hpp"
#include "pkg/rt/text.hpp"
#include "sim.hpp"
#include "tests/support/vone_gateway.hpp"
#include "vone_client.hpp"

namespace gatesim_test {
namespace {

using namespace vone;

// Destination of the ICMP echoes sent through tunnels; the tests expect the reply to come back
// addressed to the client's own tunnel address.
const rt::IP Gateway = *rt::IP::parse4("198.18.0.1");
// Name of the portal cookie that carries the session identifier; both the portal requests and
// Tunnel::Open use its value.
constexpr const char* SessionCookie = "topafasfasfassession_id";

// Every simulator here runs the vone family; `extra` is appended after "--family vone", so a
// test's own flags follow it.
Sim VoneSim(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--family", "vone"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Sim(WithArgs(args));
}

// The text of the most recent captcha, found in the simulator's event log; it is only current if
// it is read right after the gid request that drew it.
std::string Newest(const Sim& sim) { return testsupport::NewestCaptcha(sim.Events()); }

// Pulls the number from the first "Ret":N in a reply body, e.g. {"Ret":2,...} gives 2; -1 means no
// Ret was found, which no case expects and so cannot pass for success (0).
int RetOf(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"Ret\":(\\d+)"))) return -1;
  return std::stoi(m[1]);
}

// Logs in through the portal (no captcha asked) and returns the session identifier.
std::string LogIn(const Sim& sim, Portal& p) {
  EXPECT_TRUE(p.Do("GET", "/"));
  EXPECT_TRUE(p.Do("GET", "/vone/login/gid"));
  auto r = p.Do("POST", "/vone/login/user_pswd", LoginForm(User, Password, ""));
  if (!r || RetOf(r->Body) != 0) {
    ADD_FAILURE() << "login: " << (r ? r->Body : r.error().message());
    return {};
  }
  return p.Cookie(SessionCookie);
}

// Decodes a PNG with libpng into gray pixels.
struct Gray {
  uint32_t Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;
};
// libpng's simplified API: begin_read fills in width and height, and the format is set to one-byte
// gray before PNG_IMAGE_SIZE so the buffer holds exactly width*height bytes. A row stride of 0
// means tightly packed rows. Any libpng failure gives nullopt.
std::optional<Gray> DecodePng(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  img.format = PNG_FORMAT_GRAY;
  Gray g{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, g.Pixels.data(), 0, nullptr)) return std::nullopt;
  return g;
}

// Runs of columns holding dark pixels: one per drawn character.
int DarkBands(const Gray& g) {
  // A column counts as dark if any pixel in it is below 100. A band starts at each light-to-dark
  // step, so the columns light, dark, dark, light, dark give 2. Characters that touch or overlap
  // would merge into one band.
  int bands = 0;
  bool in = false;
  for (uint32_t x = 0; x < g.Width; x++) {
    bool dark = false;
    for (uint32_t y = 0; y < g.Height; y++) dark = dark || g.Pixels[size_t(y) * g.Width + x] < 100;
    if (dark && !in) bands++;
    in = dark;
  }
  return bands;
}

// One simulator serves every case; only the captcha mode changes between them. Ret 0 is a login, 1
// a wrong password and 2 a missing or wrong captcha, as the cases and the events checked at the
// end show.
TEST(GatesimVone, PasswordLoginFollowsTheCaptchaMode) {
  auto sim = VoneSim();
  ASSERT_TRUE(sim.Ok());
  enum Answer { None, Right, Wrong };
  struct Attempt {
    bool GoodPassword;
    Answer Captcha;
    int ErrNum;  // login_err_num the client sends
    int Ret;
  };
  struct Case {
    std::string Mode;
    std::vector<Attempt> Attempts;
  } cases[] = {
      {"off", {{false, None, 0, 1}, {true, None, 1, 0}}},
      {"on", {{true, None, 0, 2}, {true, Wrong, 1, 2}, {false, Right, 2, 1}, {true, Right, 3, 0}}},
      {"auto", {{true, None, 0, 0}}},
      // A failure in the session makes the next attempt need the picture...
      {"auto", {{false, None, 0, 1}, {true, None, 1, 2}, {true, Right, 2, 0}}},
      // ...and so does the client's own count in a fresh session.
      {"auto", {{true, None, 2, 2}, {true, Right, 2, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    // The simulator answers the control command with the mode it now uses; later cases rely on the
    // switch having taken effect.
    ASSERT_EQ(sim.Ctl("captcha " + c.Mode), "ok captcha=" + c.Mode);
    // A fresh Portal per case starts with no cookies, so each case begins in a new session.
    Portal p(sim.Addr());
    ASSERT_TRUE(p.Do("GET", "/"));
    auto before = p.Cookie(SessionCookie);
    ASSERT_FALSE(before.empty());
    auto param = p.Do("POST", "/vone/login/auth_param");
    ASSERT_TRUE(param);
    // auth_param reports that password login is on and the current captcha mode under "gid".
    EXPECT_NE(param->Body.find("pswd:\"on\""), std::string::npos) << param->Body;
    EXPECT_NE(param->Body.find("gid:\"" + c.Mode + "\""), std::string::npos) << param->Body;
    for (size_t i = 0; i < c.Attempts.size(); i++) {
      auto& a = c.Attempts[i];
      SCOPED_TRACE(i);
      // Each attempt draws a new picture, so Newest gives the text that this attempt must answer.
      auto gid = p.Do("GET", "/vone/login/gid");
      ASSERT_TRUE(gid);
      EXPECT_EQ(gid->Status, 200);
      std::string text = Newest(sim);
      ASSERT_EQ(text.size(), 4u);
      // The right answer is sent in lower case, so the gateway must compare without regard to
      // case. "ZZZZ" can never be right because Z is not in the alphabet checked in
      // CaptchaPictureShowsItsText.
      std::string answer = a.Captcha == Right ? rt::to_lower(text) : a.Captcha == Wrong ? "ZZZZ" : "";
      // Set before Do so that this attempt's login_err_num cookie carries the count.
      p.LoginErrNum = a.ErrNum;
      auto r = p.Do("POST", "/vone/login/user_pswd", LoginForm(User, a.GoodPassword ? Password : "wrong", answer));
      ASSERT_TRUE(r);
      EXPECT_EQ(RetOf(r->Body), a.Ret) << r->Body;
    }
    // The login hands out a session identifier of its own and a cgid; the one from before
    // the login opens nothing.
    auto after = p.Cookie(SessionCookie);
    // The last attempt of every case succeeds, so the session identifier must have been replaced
    // by then.
    EXPECT_NE(after, before);
    EXPECT_FALSE(p.Cookie("cgid").empty());
    auto info = p.Do("POST", "/vone/portal/user_op_param");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Status, 200);
    EXPECT_NE(info->Body.find("username:\"alice\""), std::string::npos) << info->Body;
    EXPECT_NE(info->Body.find("ip:\"198.18.0.10\""), std::string::npos) << info->Body;
    // A second connection with no cookies of its own presents only the pre-login identifier; the
    // 403 shows that identifier did not become logged in.
    Portal stale(sim.Addr());
    auto refused = stale.Do("POST", "/vone/portal/user_op_param", "", std::string(SessionCookie) + "=" + before);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 403);
    // Logging out keeps each case's login from remaining active in the shared simulator.
    ASSERT_TRUE(p.Do("POST", "/vone/login/logout", "", "proxy_type=0"));
  }
  // These events come from the "on" case: the final successful attempt with count 3, the first
  // attempt with no answer (count 0) and the wrong answer (count 1).
  EXPECT_TRUE(sim.WaitEvent("login ok user=alice ip=198.18.0.10 captcha=yes login_err_num=3"));
  EXPECT_TRUE(sim.WaitEvent("login fail user=alice reason=no-captcha login_err_num=0"));
  EXPECT_TRUE(sim.WaitEvent("login fail user=alice reason=captcha login_err_num=1"));
  // The password must never reach the event log, whatever the outcome of an attempt.
  EXPECT_EQ(sim.EventsText().find(Password), std::string::npos);
}

TEST(GatesimVone, CaptchaPictureShowsItsText) {
  auto sim = VoneSim();
  ASSERT_TRUE(sim.Ok());
  Portal p(sim.Addr());
  std::vector<std::string> texts;
  // Two pictures in the same session, to show that each draw gets a new text.
  for (int i = 0; i < 2; i++) {
    auto gid = p.Do("GET", "/vone/login/gid");
    ASSERT_TRUE(gid);
    texts.push_back(Newest(sim));
    bool png_type = false;
    // The Content-Type header is matched exactly, so a value with parameters such as a charset
    // would fail.
    for (auto& [k, v] : gid->Headers) png_type = png_type || (k == "Content-Type" && v == "image/png");
    EXPECT_TRUE(png_type);
    auto img = DecodePng(gid->Body);
    ASSERT_TRUE(img) << "libpng cannot read the picture";
    EXPECT_GE(img->Width, 100u);
    EXPECT_GE(img->Height, 28u);
    // Four separate dark bands means four characters drawn apart; the text goes into the message
    // on failure.
    EXPECT_EQ(DarkBands(*img), 4) << texts.back();
  }
  // Every picture has a text of its own.
  EXPECT_NE(texts[0], texts[1]);
  // Each character of the text must come from this alphabet.
  for (char c : texts[0]) EXPECT_NE(std::string("2345679ACEFHKPRTXY").find(c), std::string::npos) << texts[0];
}

TEST(GatesimVone, TunnelLoginReplyAndPacketsBothWays) {
  auto sim = VoneSim({"--captcha", "off", "--routes", "198.18.0.0/15,10.20.0.0/16", "--dns", "198.18.0.1,198.18.0.2"});
  ASSERT_TRUE(sim.Ok());
  Portal p(sim.Addr());
  auto sid = LogIn(sim, p);
  ASSERT_FALSE(sid.empty());
  struct Case {
    bool Alt, Connect;
    const char* Event;
  } cases[] = {
      {false, true, "variant=standard connect=yes"},
      {false, false, "variant=standard connect=no"},
      {true, true, "variant=alt connect=yes"},
      {true, false, "variant=alt connect=no"},
  };
  // Kept across the cases, so each echo carries a new sequence number and a stale reply cannot
  // match.
  uint16_t seq = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.Event);
    // All four combinations of layout (standard or alt) and CONNECT preamble are tried on the same
    // login.
    auto t = Tunnel::Open(sim.Addr(), sid, c.Alt, c.Connect);
    ASSERT_TRUE(t) << t.error().message();
    auto params = (*t)->Login();
    ASSERT_TRUE(params) << params.error().message();
    EXPECT_EQ(params->ClientIP.text(), "198.18.0.10");
    EXPECT_EQ(params->Netmask.text(), "255.255.255.0");
    EXPECT_EQ(params->Dns[0].text(), "198.18.0.1");
    EXPECT_EQ(params->Dns[1].text(), "198.18.0.2");
    EXPECT_FALSE(params->NeverTimeout);
    ASSERT_EQ(params->Rules.size(), 3u);
    struct Want {
      const char *Dest, *Mask;
      uint32_t Type;
    } want[] = {{"198.18.0.0", "255.254.0.0", 0}, {"10.20.0.0", "255.255.0.0", 0}, {"192.0.2.0", "255.255.255.0", 1}};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(params->Rules[i].Dest.text(), want[i].Dest);
      EXPECT_EQ(params->Rules[i].Mask.text(), want[i].Mask);
      EXPECT_EQ(params->Rules[i].Type, want[i].Type);
    }
    EXPECT_TRUE(sim.WaitEvent(std::string("tunnel login user=alice ip=198.18.0.10 ") + c.Event));
    rt::IP me = params->ClientIP;
    // Type 15 frames carry IP packets. The echo is addressed to the gateway from the tunnel
    // address the login assigned.
    ASSERT_TRUE((*t)->Send(15, IcmpEcho(me, Gateway, 9, ++seq, "vone")));
    auto echo = (*t)->NextPacket();
    ASSERT_TRUE(echo);
    auto parsed = ParsePacket(*echo);
    ASSERT_TRUE(parsed);
    // ICMP type 0 is the echo reply. Its sequence number and destination tie it to this request.
    EXPECT_EQ(parsed->IcmpType, 0);
    EXPECT_EQ(parsed->IcmpSeq, seq);
    EXPECT_EQ(parsed->Dst, me);
    EXPECT_TRUE(parsed->ChecksumsOk);
    // An empty type-9 frame is the keepalive, which the simulator logs.
    ASSERT_TRUE((*t)->Send(9, {}));
    EXPECT_TRUE(sim.WaitEvent("keepalive type=9 user=alice"));
    // Each iteration's tunnel is destroyed with its `t`, and the status expects exactly one tunnel
    // and one session at this point.
    EXPECT_EQ(sim.Ctl("status"), "ok family=vone tunnels=1 sessions=1 addresses=198.18.0.10 captcha=off");
  }
  // The alt cases must also produce a "tunnel open" event with the variant named.
  EXPECT_TRUE(sim.WaitEvent("tunnel open user=alice ip=198.18.0.10 variant=alt"));
}

TEST(GatesimVone, ErrorFramesEndTunnelsAndSomeEndTheLogin) {
  auto sim = VoneSim({"--captcha", "off"});
  ASSERT_TRUE(sim.Ok());
  struct Case {
    std::string Word;
    uint32_t Code;
    bool EndsLogin;
  } cases[] = {
      {"session-invalid", 39, true}, {"no-address", 40, false},     {"no-rules", 41, false},
      {"kicked", 42, true},          {"no-dhcp", 45, false},        {"timeout", 50, true},
      {"no-dns-domains", 51, false}, {"bad-virtual-ip", 52, true},  {"busy", 53, false},
      {"failover", 56, false},       {"account-restricted", 57, true}, {"0x99", 0x99, false},
  };
  // Every case uses a new login and tunnel, so an error that ends the login cannot affect the next
  // case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.Word);
    Portal p(sim.Addr());
    auto sid = LogIn(sim, p);
    auto t = Tunnel::Open(sim.Addr(), sid, false, true);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Login());
    // The control command sends one error frame with the code named by the word; "0x99" shows that
    // a plain number is accepted as well.
    ASSERT_EQ(sim.Ctl("error " + c.Word), fmt::format("ok errors=1 code={}", c.Code));
    auto f = (*t)->Next();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->Type, 8u);
    // Next records the type-8 frame's code in ErrorCode.
    EXPECT_EQ((*t)->ErrorCode, c.Code);
    // The gateway hangs up after the error frame.
    EXPECT_FALSE((*t)->Next(std::chrono::seconds(10)));
    // The same session identifier, without the CONNECT preamble, tells whether the error also
    // ended the portal login. If it did, the refusal carries code 39 whatever error ended it.
    auto again = Tunnel::Open(sim.Addr(), sid, false, false);
    ASSERT_TRUE(again);
    auto params = (*again)->Login();
    EXPECT_EQ(bool(params), !c.EndsLogin);
    if (c.EndsLogin) EXPECT_EQ((*again)->ErrorCode, 39u);
  }
  // Refused at the door: an unknown session, and a gateway told to refuse with a code.
  auto unknown = Tunnel::Open(sim.Addr(), "no-such-session", true, false);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE((*unknown)->Login());
  EXPECT_EQ((*unknown)->ErrorCode, 39u);
  EXPECT_TRUE(sim.WaitEvent("tunnel refused session-unknown code=39 variant=alt"));
  Portal p(sim.Addr());
  auto sid = LogIn(sim, p);
  // While "refuse" is set, a tunnel login on a valid session is refused with that code (53 for
  // busy).
  ASSERT_EQ(sim.Ctl("refuse busy"), "ok refuse=53");
  auto busy = Tunnel::Open(sim.Addr(), sid, false, true);
  ASSERT_TRUE(busy);
  EXPECT_FALSE((*busy)->Login());
  EXPECT_EQ((*busy)->ErrorCode, 53u);
  // Once refusal is switched off, the same session opens a tunnel again.
  ASSERT_EQ(sim.Ctl("refuse off"), "ok refuse=0");
  auto fine = Tunnel::Open(sim.Addr(), sid, false, true);
  ASSERT_TRUE(fine);
  EXPECT_TRUE((*fine)->Login());
  // The error command accepts one code, given as a number or a known word; "sometimes" is neither.
  EXPECT_EQ(sim.Ctl("error sometimes"), "error error wants one code: a number or a word (session-invalid, kicked, ...)");
  // The network-update command is rejected for this family.
  EXPECT_EQ(sim.Ctl("update DNS=1.2.3.4"), "error vone tunnels carry no network updates");
}

TEST(GatesimVone, LogoutReopenAndExpire) {
  auto sim = VoneSim({"--captcha", "off"});
  ASSERT_TRUE(sim.Ok());
  Portal p(sim.Addr());
  auto sid = LogIn(sim, p);
  ASSERT_FALSE(sid.empty());
  // Each reopen uses a new connection with no cookies, so the query alone names the session. A
  // failed request gives -1, which matches no expected status.
  auto reopen = [&](const std::string& query) {
    Portal other(sim.Addr());
    auto r = other.Do("GET", "/vone/reopen?" + query);
    return r ? r->Status : -1;
  };
  EXPECT_EQ(reopen("sv_sessionid=" + sid), 200);
  EXPECT_TRUE(sim.WaitEvent("reopen user=alice"));
  // An identifier that is not a session's, and a missing one, are both refused with 403; the
  // second produces the "reopen no-session" event.
  EXPECT_EQ(reopen("sv_sessionid=a+b"), 403);
  EXPECT_EQ(reopen(""), 403);
  EXPECT_TRUE(sim.WaitEvent("reopen no-session"));

  // The logout request carries the proxy_type cookie, which the logout event echoes.
  auto out = p.Do("POST", "/vone/login/logout", "", "proxy_type=0");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Status, 200);
  EXPECT_TRUE(sim.WaitEvent("logout user=alice ip=198.18.0.10 proxy_type=0"));
  // After logout, both reopen and the tunnel refuse the old identifier; the tunnel is refused with
  // code 39.
  EXPECT_EQ(reopen("sv_sessionid=" + sid), 403);
  auto t = Tunnel::Open(sim.Addr(), sid, false, true);
  ASSERT_TRUE(t);
  EXPECT_FALSE((*t)->Login());
  EXPECT_EQ((*t)->ErrorCode, 39u);

  // "expire" ends every login, while an open tunnel stays up.
  Portal q(sim.Addr());
  // A new login on a new connection. The earlier login has ended, so "expire" finds one login to
  // end.
  auto sid2 = LogIn(sim, q);
  auto open = Tunnel::Open(sim.Addr(), sid2, false, true);
  ASSERT_TRUE(open);
  auto params = (*open)->Login();
  ASSERT_TRUE(params);
  EXPECT_EQ(sim.Ctl("expire"), "ok expired=1");
  auto refused = Tunnel::Open(sim.Addr(), sid2, false, true);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->Login());
  EXPECT_EQ((*refused)->ErrorCode, 39u);
  // The tunnel opened before the expiry still carries packets both ways.
  ASSERT_TRUE((*open)->Send(15, IcmpEcho(params->ClientIP, Gateway, 1, 1, "still")));
  EXPECT_TRUE((*open)->NextPacket());
}

TEST(GatesimVone, TlsModes) {
  // Both cases start from the TLS 1.0 options and pin a single newer version; the cipher list is
  // emptied rather than left at the TLS 1.0 one.
  rt::TlsOptions tls12 = Tls10(), tls13 = Tls10();
  tls12.min_version = tls12.max_version = rt::TLS1_2;
  tls12.cipher_list = "";
  tls13.min_version = tls13.max_version = rt::TLS1_3;
  tls13.cipher_list = "";
  struct Case {
    std::string Mode;
    std::string Name;
    rt::TlsOptions Client;
    bool Ok;
  } cases[] = {
      {"1.0", "tls1.0", Tls10(), true},
      {"1.0", "tls1.2", tls12, false},
      {"1.0", "tls1.3", tls13, false},
      {"any", "tls1.0", Tls10(), true},
      {"any", "tls1.2", tls12, true},
      {"any", "tls1.3", tls13, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Mode + " " + c.Name);
    // A new simulator per case, since the TLS mode is a start-up flag.
    auto sim = VoneSim({"--tls", c.Mode, "--captcha", "off"});
    ASSERT_TRUE(sim.Ok());
    auto conn = rt::dial_tls(rt::Context::background(), sim.Addr(), c.Client, std::chrono::seconds(5));
    // Mode "1.0" must refuse TLS 1.2 and 1.3 clients, while "any" must accept all three. The
    // message shows the version on success and the error on failure.
    EXPECT_EQ(bool(conn), c.Ok) << (conn ? (*conn)->version() : conn.error().message());
    if (conn && c.Name == "tls1.0") {
      // The TLS 1.0 handshake must use AES128-SHA, the suite the family's clients use.
      EXPECT_EQ((*conn)->version(), "TLSv1");
      EXPECT_EQ((*conn)->cipher(), "AES128-SHA");
    }
    // A whole login and tunnel over TLS 1.0 in either mode.
    if (c.Name == "tls1.0") {
      Portal p(sim.Addr(), Tls10());
      auto sid = LogIn(sim, p);
      auto t = Tunnel::Open(sim.Addr(), sid, false, true, Tls10());
      ASSERT_TRUE(t);
      EXPECT_TRUE((*t)->Login());
    }
  }
}

// Each case uses a connection of its own. The cases check that bad input ends that connection,
// with the expected event, and leaves the gateway serving.
TEST(GatesimVone, MalformedTunnelInputEndsOnlyThatConnection) {
  auto sim = VoneSim({"--captcha", "off"});
  ASSERT_TRUE(sim.Ok());
  Portal p(sim.Addr());
  auto sid = LogIn(sim, p);
  // The header of an empty frame with its length field at bytes 8 to 11 overwritten, most
  // significant byte first; e.g. 0x10000 becomes 00 01 00 00.
  auto header = [](uint32_t type, uint32_t len) {
    auto h = EncodeFrame(type, {});
    h[8] = uint8_t(len >> 24), h[9] = uint8_t(len >> 16), h[10] = uint8_t(len >> 8), h[11] = uint8_t(len);
    return h;
  };
  // A well-formed standard login, put before the cases that need a logged-in tunnel.
  auto login = EncodeFrame(3, LoginRequest(sid, false));
  // A type-3 login of 100 bytes, which matches neither the 264-byte nor the 328-byte layout.
  auto wrong_size = EncodeFrame(3, std::vector<uint8_t>(100, 0));
  // Cut to 12 of the 16 header bytes, so even the header is incomplete when the connection closes.
  auto half = header(15, 100);
  half.resize(12);
  std::vector<uint8_t> endless_head{'C', 'O', 'N', 'N', 'E', 'C', 'T', ' ', 'x', ' ', 'H', 'T', 'T', 'P', '/', '1', '.',
                                    '1', '\r', '\n'};
  // 14000 header lines of 5 bytes each add 70000 bytes after the request line, with no blank line
  // to end the head.
  for (int i = 0; i < 14000; i++) endless_head.insert(endless_head.end(), {'a', ':', 'b', '\r', '\n'});
  struct Case {
    std::string Name;
    std::vector<uint8_t> Bytes;
    bool AfterLogin;
    std::string Event;
  } cases[] = {
      {"implausible length first", header(3, 0x10000), false, "tunnel bad-request"},
      {"data before login", EncodeFrame(15, {0x45, 0, 0, 20}), false, "tunnel bad-request first-frame-type=15"},
      {"login of no known layout", wrong_size, false, "has no known layout"},
      {"implausible length later", header(15, 0xffffffff), true, "tunnel bad-frame"},
      {"half a frame", half, true, "tunnel closed user=alice ip=198.18.0.10 reason=error"},
      {"endless CONNECT head", endless_head, false, "http bad-request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A plain TLS connection, not the Tunnel helper, so the bytes go out exactly as built.
    auto tls = rt::dial_tls(rt::Context::background(), sim.Addr(), Tls10(), std::chrono::seconds(5));
    ASSERT_TRUE(tls);
    std::vector<uint8_t> bytes;
    // Cases marked AfterLogin send the login frame and the bad bytes in one write.
    if (c.AfterLogin) bytes = login;
    bytes.insert(bytes.end(), c.Bytes.begin(), c.Bytes.end());
    (void)(*tls)->write(rt::CBytes(bytes));
    // Closing right after the write makes the stream end in the middle of the header.
    if (c.Name == "half a frame") (*tls)->close();
    // The gateway ends this connection; it may send the reply first.
    (*tls)->set_read_deadline(rt::Clock::now() + std::chrono::seconds(10));
    uint8_t buf[4096];
    int reads = 0;
    // Drains whatever the gateway sends until it hangs up. The 10-second deadline and the cap of
    // 1000 reads keep the loop from running forever.
    while ((*tls)->read(buf) && ++reads < 1000) {
    }
    // A case's event need only appear somewhere in a log line, as "has no known layout" shows.
    if (!c.Event.empty()) EXPECT_TRUE(sim.WaitEvent(c.Event));
  }
  // The gateway still serves logins and tunnels.
  auto t = Tunnel::Open(sim.Addr(), sid, true, true);
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->Login());
}

// The same family inside the test process, as client and adapter tests run it: the captcha
// comes from its events and the requests it saw are kept.
TEST(GatesimVone, InProcessGatewayForClientTests) {
  // The in-process gateway starts from its default options with the captcha switched on.
  auto opts = testsupport::VoneGateway::DefaultOptions();
  opts.Captcha = "on";
  testsupport::VoneGateway g(opts);
  ASSERT_TRUE(g.Ok());
  Portal p(g.HostPort());
  ASSERT_TRUE(p.Do("GET", "/vone/login/gid"));
  auto text = g.Captcha();
  ASSERT_EQ(text.size(), 4u);
  // The captcha text is sent exactly as the gateway reports it, with no change of case.
  auto r = p.Do("POST", "/vone/login/user_pswd", LoginForm(g.User, g.Password, text));
  ASSERT_TRUE(r);
  EXPECT_EQ(RetOf(r->Body), 0) << r->Body;
  EXPECT_TRUE(g.WaitEvent("login ok user=alice ip=198.18.50.10 captcha=yes"));
  // The gateway keeps the requests it received. Exactly one login POST went out, and its
  // login_err_num cookie is the Portal default of 0.
  auto posts = g.Requests("POST", "/vone/login/user_pswd");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].GetCookie("login_err_num"), "0");
  auto t = Tunnel::Open(g.HostPort(), p.Cookie(SessionCookie), false, true);
  ASSERT_TRUE(t);
  auto params = (*t)->Login();
  ASSERT_TRUE(params);
  // Unlike the simulator runs above, this gateway's login reply marks the tunnel as never timing
  // out.
  EXPECT_TRUE(params->NeverTimeout);
  EXPECT_EQ(g.Ctl("status"), "ok family=vone tunnels=1 sessions=1 addresses=198.18.50.10 captcha=on");
}

}  // namespace
}  // namespace gatesim_test
