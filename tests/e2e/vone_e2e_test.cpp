// The TopSec VONE family end to end: `tarnwick --headless` with a saved VONE profile
// against the simulator's vone family, the captcha answered on standard input the way a
// person at the terminal does.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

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
  // client must have saved the picture and be waiting at the prompt.
  void AnswerCaptcha() {
    auto ev = WaitEvent("captcha text=", 20s);
    ASSERT_TRUE(ev) << GetEvents();
    auto text = ev->substr(ev->find("captcha text=") + 13);
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(WaitClientLine("[captcha] picture saved to ", 20s)) << ClientOutput();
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

// TUN mode over the helper transport: the kernel's TCP talks through the interface, the
// helper is the copy tarnwick carries (written to the cache directory), and the routing
// tables are as they were once the session ends.
TEST_F(VoneE2E, TunModeOverTheCarriedHelperLeavesTheRoutingTablesAsTheyWere) {
  StartGateway({"--captcha", "off", "--tls", "1.0"});
  auto routes_before = Routes();
  auto addr_before = InNs({"ip", "addr"}).output;
  WriteProfile(Profile({{"insecure", "true"}, {"tun_mode", "tun"}, {"tun_name", TunName}, {"tls_backend", "helper"}}));
  StartClient();
  WaitConnected();
  EXPECT_TRUE(WaitClientLine("tunnel: TLS backend helper", 5s)) << ClientOutput();

  auto cached = ReadFile(dir_->File("cache/dadurozire/quillgate"));
  auto image = tools::quill_gate::Image();
  ASSERT_FALSE(image.empty()) << "this build carries no helper";
  EXPECT_TRUE(cached == std::string(image.begin(), image.end())) << "the written helper is not the carried image";

  bool flowed = testsupport::Eventually([&] { return Curl({"-x", "", std::string("http://") + Remote + "/"}, 10).status == 0; },
                                        15s, 200ms);
  ASSERT_TRUE(flowed) << ClientOutput();
  constexpr uint64_t k_size = 2 * 1024 * 1024;
  auto r = Curl({"-x", "", "-w", "%{http_code} %{size_download}", "-o", dir_->File("dl"),
                 std::string("http://") + Remote + "/download/" + std::to_string(k_size)});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "200 " + std::to_string(k_size));
  EXPECT_EQ(Sha256File(dir_->File("dl")), Sha256Content(k_size));

  EXPECT_EQ(StopClient(), 0);
  EXPECT_TRUE(WaitEvent("logout user=alice", 5s)) << GetEvents();
  EXPECT_NE(InNs({"ip", "link", "show", "dev", TunName}).status, 0) << "the TUN interface outlived the session";
  EXPECT_EQ(Routes(), routes_before);
  EXPECT_EQ(InNs({"ip", "addr"}).output, addr_before);
}

}  // namespace
}  // namespace e2e
