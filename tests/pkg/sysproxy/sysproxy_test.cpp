// The desktop proxy through the real settings tool, on its keyfile back end in a private
// configuration home, so the host's own settings are never touched.
#include "pkg/sysproxy/sysproxy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "pkg/netcfg/netcfg.hpp"
#include "tests/support/files.hpp"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

class GnomeSettings : public ::testing::Test {
 protected:
  // Skips rather than fails when gsettings or the proxy schemas are missing. The keyfile back end
  // and the private home are set before the ReadSetting probe, so even that first read comes from
  // the temporary directory.
  void SetUp() override {
    if (!netcfg::LookPath("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    // Stops the test if the temporary directory has no path, before that path becomes
    // XDG_CONFIG_HOME.
    ASSERT_FALSE(home_.GetPath().empty());
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home_.GetPath().c_str(), 1);
    if (!sysproxy::ReadSetting(sysproxy::Schema, "mode")) GTEST_SKIP() << "the desktop proxy schemas are not installed";
  }

  // Returns the value as the tool prints it, or the error message in angle brackets, so a failed
  // read shows up as a mismatch instead of aborting the test.
  static std::string Get(const std::string& schema, const std::string& key) {
    auto v = sysproxy::ReadSetting(schema, key);
    return v ? *v : "<" + v.error().message() + ">";
  }
  // A truthy result from WriteSetting is an error. ASSERT inside a void helper returns only from
  // the helper, so the test is marked failed but the caller keeps running.
  static void Set(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_FALSE(sysproxy::WriteSetting(schema, key, value)) << schema << " " << key;
  }

  // Built with the fixture, before SetUp runs, so its path is ready to become the configuration
  // home.
  TempDir home_{"tw-gsettings"};
};

// QuoteHost wraps the host in single quotes and puts a backslash before each inner quote. For
// example, a'b becomes 'a\'b', and an empty host still gives the two quotes.
TEST(SysProxy, QuoteHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "'127.0.0.1'"},
      {"", "''"},
      {"a'b", "'a\\'b'"},
      {"''", "'\\'\\''"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(sysproxy::QuoteHost(in), want) << in;
}

// PacScript puts PROXY for the HTTP address before SOCKS5. It leaves out whichever address is
// empty, and it fails when both are empty.
TEST(SysProxy, PacScriptIsExact) {
  struct Case {
    std::string Http, Socks, Want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:1080",
       "function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:8080; SOCKS5 127.0.0.1:1080\";\n}\n"},
      {"", "127.0.0.1:1080", "function FindProxyForURL(url, host) {\n  return \"SOCKS5 127.0.0.1:1080\";\n}\n"},
      {"[::1]:8080", "", "function FindProxyForURL(url, host) {\n  return \"PROXY [::1]:8080\";\n}\n"},
  };
  for (auto& c : cases) {
    auto got = sysproxy::PacScript(c.Http, c.Socks);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.Want);
  }
  auto none = sysproxy::PacScript("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sysproxy: no proxy address supplied");
}

// WritePAC creates missing parent directories as 0700 and the file as 0600, returns the path, and
// overwrites an existing file.
TEST(SysProxy, WritePacCreatesPrivateFileAndReplacesIt) {
  TempDir dir;
  std::string path = dir.GetPath() + "/conf/tarnwick/vpn.pac";
  auto written = sysproxy::WritePAC(path, "127.0.0.1:8080", "127.0.0.1:1080");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, path);
  EXPECT_EQ(ReadFile(path),
            "function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:8080; SOCKS5 127.0.0.1:1080\";\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.GetPath() + "/conf/tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(sysproxy::WritePAC(path, "", "127.0.0.1:1081"));
  EXPECT_EQ(ReadFile(path), "function FindProxyForURL(url, host) {\n  return \"SOCKS5 127.0.0.1:1081\";\n}\n");

  auto bad = sysproxy::WritePAC(path, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sysproxy: no proxy address supplied");
  EXPECT_NE(ReadFile(path).find("1081"), std::string::npos) << "a failed write keeps the old file";
}

// Enable saves the current mode in the Manager. It then points the http and https schemas at the
// HTTP address and socks at the SOCKS one, and switches the mode to manual. Disable puts back only
// the saved mode, then forgets it.
TEST_F(GnomeSettings, EnableSetsManualProxyAndDisableRestoresOnce) {
  Set(sysproxy::Schema, "mode", "'auto'");
  sysproxy::Manager m;
  EXPECT_TRUE(m.Supported());
  ASSERT_FALSE(m.Enable("127.0.0.1:8080", "127.0.0.1:1080"));
  ASSERT_TRUE(m.Saved());
  EXPECT_EQ(m.Saved()->Mode, "'auto'");
  EXPECT_EQ(Get(sysproxy::Schema, "mode"), "'manual'");
  for (auto schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    EXPECT_EQ(Get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(Get(schema, "port"), "8080") << schema;
  }
  EXPECT_EQ(Get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(Get("org.gnome.system.proxy.socks", "port"), "1080");

  ASSERT_FALSE(m.Disable());
  EXPECT_EQ(Get(sysproxy::Schema, "mode"), "'auto'");
  // The host and port stay; with the mode back they no longer apply.
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), "8080");

  // A second Disable has nothing left to restore: a mode the user set since stays.
  Set(sysproxy::Schema, "mode", "'none'");
  ASSERT_FALSE(m.Disable());
  EXPECT_EQ(Get(sysproxy::Schema, "mode"), "'none'");
}

// In a fresh home the saved mode is the default 'none', and that is what Disable restores.
TEST_F(GnomeSettings, SocksOnlyLeavesHttpAlone) {
  sysproxy::Manager m;
  ASSERT_FALSE(m.Enable("", "127.0.0.1:1080"));
  EXPECT_EQ(Get("org.gnome.system.proxy.socks", "port"), "1080");
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), "8080");  // the schema's default
  EXPECT_EQ(Get(sysproxy::Schema, "mode"), "'manual'");
  ASSERT_FALSE(m.Disable());
  EXPECT_EQ(Get(sysproxy::Schema, "mode"), "'none'");
}

// The backslash escape from QuoteHost must survive the tool, so the stored host is exactly the
// text before the colon.
TEST_F(GnomeSettings, QuoteInHostReachesTheSettingIntact) {
  sysproxy::Manager m;
  ASSERT_FALSE(m.Enable("it's.example:3128", ""));
  // The tool prints a value holding a single quote in double quotes.
  EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "\"it's.example\"");
  EXPECT_EQ(Get("org.gnome.system.proxy.https", "port"), "3128");
}

// Address parsing happens before any write. A write that the tool rejects returns before the mode
// switch, and no mode is saved.
TEST_F(GnomeSettings, BadAddressesChangeNothingOrStopAtTheFirstFailure) {
  Set(sysproxy::Schema, "mode", "'auto'");
  sysproxy::Manager m;
  // No port: refused before any write.
  auto err = m.Enable("127.0.0.1", "127.0.0.1:1080");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sysproxy: address 127.0.0.1: missing port in address");
  EXPECT_FALSE(m.Saved());
  EXPECT_EQ(Get("org.gnome.system.proxy.socks", "host"), "''");
  EXPECT_EQ(Get(sysproxy::Schema, "mode"), "'auto'");

  // A port the schema cannot hold: the tool refuses, the mode is never switched.
  err = m.Enable("127.0.0.1:http", "");
  ASSERT_TRUE(err);
  // The error carries the gsettings command line that failed.
  EXPECT_NE(err.message().find("gsettings set org.gnome.system.proxy.http port http"), std::string::npos)
      << err.message();
  EXPECT_FALSE(m.Saved());
  EXPECT_EQ(Get(sysproxy::Schema, "mode"), "'auto'");
}

// With PATH pointing at an empty directory, gsettings cannot be found. PATH is restored before the
// ASSERT, which would return early and leave it changed for later tests.
TEST_F(GnomeSettings, UnsupportedWithoutTheTool) {
  TempDir empty;
  const char* old_path = std::getenv("PATH");
  // An unset PATH comes back as an empty one, not unset.
  std::string saved = old_path ? old_path : "";
  setenv("PATH", empty.GetPath().c_str(), 1);
  sysproxy::Manager m;
  bool supported = m.Supported();
  auto err = m.Enable("127.0.0.1:8080", "");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(supported);
  ASSERT_TRUE(err);
  EXPECT_FALSE(m.Saved());
}

}  // namespace
