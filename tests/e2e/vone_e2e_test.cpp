// The TopSec VONE family end to end: `tarnwick --headless` with a saved VONE profile
// against the simulator's vone family, the captcha answered on standard input the way a
// person at the terminal does.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/wait.hpp"
#include "tools/quill-gate/image.hpp"

namespace e2e {
namespace {

// A refused password is tried this many times before the client gives up.
constexpr size_t LoginAttempts = 5;

class VoneE2E : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    family_ = "vone";
  }

  static ProfileSpec Profile(std::map<std::string, std::string> fields) {
    ProfileSpec p;
    p.Provider = "vone";
    p.Fields = std::move(fields);
    return p;
  }

  // The simulator shows the expected text in its picture and says it in its event; the
  // client must have saved the picture and be waiting at the prompt. The picture it shows
  // is the last one handed out; `nth` counts the prompts of this client from 1.
  void AnswerCaptcha(size_t nth = 1) {
    ASSERT_TRUE(WaitClientCount("[captcha] picture saved to ", nth, 20s)) << ClientOutput();
    std::string text;
    for (auto& e : SplitLines(GetEvents()))
      if (auto at = e.find("captcha text="); at != std::string::npos) text = e.substr(at + 13);
    ASSERT_FALSE(text.empty()) << GetEvents();
    Answer(text);
  }

  std::string Routes() const { return InNs({"ip", "route", "show", "table", "all"}).output; }
};

TEST_F(VoneE2E, CaptchaOnStandardInputThenProxiesThenLogout) {
  StartGateway({"--captcha", "on"});
  WriteProfile(Profile({{"insecure", "true"}, {"tun_mode", "userspace"}, {"tls_backend", "builtin"}}));
  StartClientWithInput();
  AnswerCaptcha();
  WaitConnected();
  EXPECT_TRUE(WaitEvent("login ok user=alice", 5s)) << GetEvents();

  ExpectPages({
      {"SOCKS5 by address", {"--socks5", "127.0.0.1:1080", "http://198.18.0.1/"}, "198.18.0.1"},
      {"SOCKS5 by name", {"--socks5-hostname", "127.0.0.1:1080", "http://intranet.demo/"}, "intranet.demo"},
      {"HTTP forward", {"-x", "http://127.0.0.1:8080", "http://www.intranet.demo/"}, "www.intranet.demo"},
  });
  constexpr uint64_t k_size = 4 * 1024 * 1024;
  auto r = Curl({"--socks5-hostname", "127.0.0.1:1080", "-w", "%{http_code} %{size_download}", "-o", dir_->File("dl"),
                 "http://files.intranet.demo/download/" + std::to_string(k_size)});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "200 " + std::to_string(k_size));
  EXPECT_EQ(Sha256File(dir_->File("dl")), Sha256Content(k_size));

  EXPECT_EQ(StopClient(), 0);
  EXPECT_TRUE(WaitEvent("logout user=alice", 5s)) << GetEvents();
  auto out = ClientOutput();
  EXPECT_NE(out.find("[state] disconnected\n"), std::string::npos) << out;
}

TEST_F(VoneE2E, WrongPasswordEndsWithAnAuthenticationError) {
  StartGateway({"--captcha", "off"});
  WriteProfile(Profile({{"insecure", "true"}, {"tun_mode", "userspace"}}));
  StartClient("not the password");
  auto line = WaitClientLine("[state] ", 60s);
  ASSERT_TRUE(line) << ClientOutput();
  EXPECT_EQ(line->rfind("[state] error: authentication failed: ", 0), 0u) << *line;
  EXPECT_EQ(CountLinesWith(GetEvents(), "login fail user=alice"), LoginAttempts) << GetEvents();
  EXPECT_EQ(CountLinesWith(GetEvents(), "tunnel "), 0u) << GetEvents();
  // The runner waits for the signal, then ends normally.
  EXPECT_EQ(StopClient(), 0);
  EXPECT_EQ(ClientOutput().find("not the password"), std::string::npos);
}

// Every code the client tells apart, sent on the live tunnel. Codes that end the web
// session must bring a new web login (a captcha with it when the portal asks for one) and
// then a new tunnel; 40 must bring only a new tunnel in the same session. Each case leaves
// the tunnel carrying traffic again. The cases run in one session, so the logged failure
// count and delay show the back-off too: a new login starts it again, a plain retry does not.
TEST_F(VoneE2E, EachGatewayErrorCodeGetsANewLoginOrAPlainRetry) {
  StartGateway({"--captcha", "off"});
  WriteProfile(Profile({{"insecure", "true"}, {"tun_mode", "userspace"}, {"tls_backend", "builtin"}}));
  StartClientWithInput();
  WaitConnected();
  ExpectTrafficFlows();

  struct Case {
    uint32_t Code;
    const char* Word;
    bool Relogin;
    bool Captcha;       // the portal asks for a captcha at the new login
    const char* Count;  // "(failure N); retrying in Ns" as logged
  } cases[] = {
      {39, "session-invalid", true, false, "(failure 1); retrying in 1s"},
      {40, "no-address", false, false, "(failure 1); retrying in 2s"},
      {42, "kicked", true, true, "(failure 2); retrying in 4s"},
      {50, "timeout", true, false, "(failure 1); retrying in 2s"},
      {52, "bad-virtual-ip", true, false, "(failure 1); retrying in 2s"},
      {57, "account-restricted", true, false, "(failure 1); retrying in 2s"},
  };
  size_t logins = 1, tunnels = 1, captchas = 0;
  for (auto& c : cases) {
    const auto code = std::to_string(c.Code);
    SCOPED_TRACE("code " + code);
    if (c.Captcha) {
      ASSERT_EQ(Ctl("captcha on"), "ok captcha=on");
    }
    ASSERT_EQ(Ctl("error " + code), "ok errors=1 code=" + code);
    EXPECT_TRUE(WaitEvent(std::string("tunnel closed user=alice ip=198.18.0.10 reason=error-") + c.Word, 10s)) << GetEvents();
    if (c.Captcha) AnswerCaptcha(++captchas);
    ASSERT_TRUE(WaitEventCount("tunnel open user=alice ip=198.18.0.10", ++tunnels, 20s)) << GetEvents();
    if (c.Captcha) {
      ASSERT_EQ(Ctl("captcha off"), "ok captcha=off");
    }
    if (c.Relogin) logins++;
    EXPECT_EQ(CountLinesWith(GetEvents(), "login ok user=alice ip=198.18.0.10"), logins) << GetEvents();
    EXPECT_EQ(CountLinesWith(GetEvents(), "login ok user=alice ip=198.18.0.10 captcha=yes"), captchas) << GetEvents();
    EXPECT_EQ(CountLinesWith(ClientOutput(), "tunnel: new session"), logins - 1) << ClientOutput();
    auto said = fmt::format("tunnel: disconnected: tunnel: server error 0x{:02x} ({}): ", c.Code, c.Code);
    auto line = WaitClientLine(said, 1s);
    ASSERT_TRUE(line) << ClientOutput();
    EXPECT_NE(line->find(c.Count), std::string::npos) << *line;
    ExpectTrafficFlows();
  }
  auto out = ClientOutput();
  EXPECT_EQ(CountLinesWith(out, "re-login failed"), 0u) << out;
  EXPECT_EQ(CountLinesWith(out, "session reopen"), 0u) << out;
  EXPECT_EQ(CountLinesWith(out, "[state] "), 1u) << "a reconnect is not a new state:\n" << out;
  EXPECT_EQ(CountLinesWith(GetEvents(), "reopen "), 0u) << GetEvents();

  EXPECT_EQ(StopClient(), 0);
  EXPECT_TRUE(WaitEvent("logout user=alice", 5s)) << GetEvents();
}

// A drop and two refused tunnel logins are three failures in a row: the client asks the
// portal to refresh the web session (still the same one: no new login), and the tunnel comes
// back once the gateway takes logins again.
TEST_F(VoneE2E, ThreeFailuresInARowReopenThePortalSession) {
  StartGateway({"--captcha", "off"});
  WriteProfile(Profile({{"insecure", "true"}, {"tun_mode", "userspace"}, {"tls_backend", "builtin"}}));
  StartClient();
  WaitConnected();
  // "connected" is reported before the client confirms the tunnel; the tunnels are counted
  // by the gateway's confirmations below, so the first one must be in before the fault.
  ASSERT_TRUE(WaitEvent("tunnel open user=alice ip=198.18.0.10", 10s)) << GetEvents();

  ASSERT_EQ(Ctl("refuse no-address"), "ok refuse=40");
  ASSERT_EQ(Ctl("drop"), "ok dropped=1");
  ASSERT_TRUE(WaitEvent("reopen user=alice", 20s)) << GetEvents();
  ASSERT_EQ(Ctl("refuse off"), "ok refuse=0");
  ASSERT_TRUE(WaitEventCount("tunnel open user=alice ip=198.18.0.10", 2, 20s)) << GetEvents();
  ExpectTrafficFlows();

  auto events = GetEvents();
  EXPECT_EQ(CountLinesWith(events, "tunnel refused by-command code=40"), 2u) << events;
  EXPECT_EQ(CountLinesWith(events, "reopen "), 1u) << events;
  EXPECT_EQ(CountLinesWith(events, "login ok user=alice"), 1u) << events;
  auto out = ClientOutput();
  EXPECT_NE(out.find("(failure 3); retrying in 4s"), std::string::npos) << out;
  EXPECT_EQ(CountLinesWith(out, "tunnel: session reopened"), 1u) << out;
  EXPECT_EQ(CountLinesWith(out, "[state] "), 1u) << out;
}

// TUN mode over either transport: the kernel's TCP talks through the interface, and the
// routing tables and addresses are as they were once the session ends. The helper is the
// copy tarnwick carries, written to the cache directory.
TEST_F(VoneE2E, TunModeOverEitherTransportLeavesTheRoutingTablesAsTheyWere) {
  StartGateway({"--captcha", "off", "--tls", "1.0"});
  auto routes_before = Routes();
  auto addr_before = InNs({"ip", "addr"}).output;
  size_t sessions = 0;
  for (const char* backend : {"builtin", "helper"}) {
    SCOPED_TRACE(backend);
    WriteProfile(Profile({{"insecure", "true"}, {"tun_mode", "tun"}, {"tun_name", TunName}, {"tls_backend", backend}}));
    // The same log goes on: this run's lines come after the last run's.
    StartClient();
    ASSERT_TRUE(WaitClientCount("[state] connected", ++sessions, 30s)) << ClientOutput();
    EXPECT_TRUE(WaitClientLine(std::string("tunnel: TLS backend ") + backend, 5s)) << ClientOutput();
    auto cached = ReadFile(dir_->File("cache/dadurozire/quillgate"));
    if (backend == std::string("helper")) {
      auto image = tools::quill_gate::Image();
      ASSERT_FALSE(image.empty()) << "this build carries no helper";
      EXPECT_TRUE(cached == std::string(image.begin(), image.end())) << "the written helper is not the carried image";
    } else {
      EXPECT_TRUE(cached.empty()) << "the in-process transport wrote the helper out";
    }

    bool flowed = testsupport::Eventually(
        [&] { return Curl({"-x", "", std::string("http://") + Remote + "/"}, 10).status == 0; }, 15s, 200ms);
    ASSERT_TRUE(flowed) << ClientOutput();
    constexpr uint64_t k_size = 2 * 1024 * 1024;
    auto r = Curl({"-x", "", "-w", "%{http_code} %{size_download}", "-o", dir_->File("dl"),
                   std::string("http://") + Remote + "/download/" + std::to_string(k_size)});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "200 " + std::to_string(k_size));
    EXPECT_EQ(Sha256File(dir_->File("dl")), Sha256Content(k_size));

    EXPECT_EQ(StopClient(), 0);
    EXPECT_TRUE(WaitEventCount("logout user=alice", sessions, 5s)) << GetEvents();
    EXPECT_NE(InNs({"ip", "link", "show", "dev", TunName}).status, 0) << "the TUN interface outlived the session";
    EXPECT_EQ(Routes(), routes_before);
    EXPECT_EQ(InNs({"ip", "addr"}).output, addr_before);
  }
}

// Userspace mode over the carried helper: the proxies reach the remote network through the
// helper's pipes, the in-process stack's small window acknowledged through its relay.
TEST_F(VoneE2E, UserspaceModeOverTheCarriedHelper) {
  StartGateway({"--captcha", "off", "--tls", "1.0"});
  WriteProfile(Profile({{"insecure", "true"}, {"tun_mode", "userspace"}, {"tls_backend", "helper"}}));
  StartClient();
  WaitConnected();
  EXPECT_TRUE(WaitClientLine("tunnel: TLS backend helper", 5s)) << ClientOutput();

  ExpectPages({
      {"SOCKS5 by name", {"--socks5-hostname", "127.0.0.1:1080", "http://intranet.demo/"}, "intranet.demo"},
      {"HTTP forward", {"-x", "http://127.0.0.1:8080", "http://www.intranet.demo/"}, "www.intranet.demo"},
  });
  constexpr uint64_t k_size = 1024 * 1024;
  auto r = Curl({"--socks5-hostname", "127.0.0.1:1080", "-w", "%{http_code} %{size_download}", "-o", dir_->File("dl"),
                 "http://files.intranet.demo/download/" + std::to_string(k_size)});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "200 " + std::to_string(k_size));
  EXPECT_EQ(Sha256File(dir_->File("dl")), Sha256Content(k_size));

  EXPECT_EQ(StopClient(), 0);
  EXPECT_TRUE(WaitEvent("logout user=alice", 5s)) << GetEvents();
}

}  // namespace
}  // namespace e2e
