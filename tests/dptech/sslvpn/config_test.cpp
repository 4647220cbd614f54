/*
 * Tests the INI text built from a Config and how WriteConfig puts it on disk. ConfigText is
 * checked against exact strings for several mode, name and password combinations. WriteConfig is
 * checked on three points: the file is replaced with mode 0600, no temporary file is left behind,
 * and a failed write leaves the old contents in place. A last test runs a reader thread against
 * 300 rewrites to show that a reader only ever sees one whole version of the file.
 */
#include "dptech/sslvpn/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tests/support/files.hpp"

namespace sslvpn = dptech::sslvpn;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Base config shared by the tests; each test copies it and changes only the fields it checks.
sslvpn::Config Ops() {
  sslvpn::Config c;
  c.Hostname = "192.0.2.1";
  c.Port = "443";
  c.Account = "ops";
  c.ForceLegacy = true;
  // Mixed case and a trailing blank on purpose: the expected text shows "TunMode=userspace", so
  // the mode is trimmed and lowercased before it is written.
  c.TunMode = "Userspace ";
  return c;
}

}  // namespace

TEST(ConfigText, LinesInTheirOrder) {
  struct Case {
    const char* Name;
    sslvpn::Config Cfg;
    bool SavePassword;
    std::string Want;
  };
  auto tun = Ops();
  tun.TunMode = " TUN";
  tun.TunName = "dp0";
  tun.FullTunnel = true;
  tun.ForceLegacy = false;
  tun.Password = "secret";
  auto odd_mode = Ops();
  odd_mode.TunMode = "kernel";
  auto with_password = Ops();
  with_password.Password = "secret";
  // Expected output shows the rules: " TUN" becomes "tun", an unrecognised mode such as "kernel"
  // becomes "auto", TunName appears only where one is set, and Password appears only when
  // SavePassword is true, even if the config holds one.
  Case cases[] = {
      {"userspace, no name", Ops(), false,
       "[VpnConnect]\nHostname=192.0.2.1\nPort=443\n\n[AccountAuth]\nAccount=ops\n\n[PreferencesSetting]\n"
       "ForceLegacy=1\nTunMode=userspace\nFullTunnel=0\n"},
      {"tun with a name, password not asked for", tun, false,
       "[VpnConnect]\nHostname=192.0.2.1\nPort=443\n\n[AccountAuth]\nAccount=ops\n\n[PreferencesSetting]\n"
       "ForceLegacy=0\nTunMode=tun\nTunName=dp0\nFullTunnel=1\n"},
      {"unknown mode", odd_mode, false,
       "[VpnConnect]\nHostname=192.0.2.1\nPort=443\n\n[AccountAuth]\nAccount=ops\n\n[PreferencesSetting]\n"
       "ForceLegacy=1\nTunMode=auto\nFullTunnel=0\n"},
      {"password asked for", with_password, true,
       "[VpnConnect]\nHostname=192.0.2.1\nPort=443\n\n[AccountAuth]\nAccount=ops\nPassword=secret\n\n"
       "[PreferencesSetting]\nForceLegacy=1\nTunMode=userspace\nFullTunnel=0\n"},
  };
  for (auto& c : cases) EXPECT_EQ(sslvpn::ConfigText(c.Cfg, c.SavePassword), c.Want) << c.Name;
}

// The old file starts at 0644, so the 0600 check fails unless WriteConfig sets the mode itself.
TEST(WriteConfig, ReplacesTheFileWithMode0600AndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir.File("p.ini");
  WriteFile(path, "old contents\n", 0644);

  // WriteConfig returns an error value that is false on success.
  ASSERT_FALSE(sslvpn::WriteConfig(path, Ops(), false));
  EXPECT_EQ(ReadFile(path), sslvpn::ConfigText(Ops(), false));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so those must be clear too, not
  // just the group and other bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only p.ini remains, so any temporary file used for the write has been renamed or removed.
  EXPECT_EQ(netlab::ListDir(dir.GetPath()), std::vector<std::string>{"p.ini"});
}

TEST(WriteConfig, FailureLeavesTheOldFile) {
  TempDir dir;
  auto path = dir.File("p.ini");
  struct Case {
    const char* Name;
    std::string Path;
    sslvpn::Config Cfg;
    std::string WantPrefix;
  };
  auto no_account = Ops();
  no_account.Account.clear();
  auto no_host = Ops();
  no_host.Hostname.clear();
  Case cases[] = {
      {"empty account", path, no_account, "refusing to write config: Hostname, Port and Account are required"},
      {"empty host", path, no_host, "refusing to write config: Hostname, Port and Account are required"},
      {"missing directory", dir.File("gone/p.ini"), Ops(), "creating temp config: "},
      // The rename cannot put a file where a directory stands.
      {"directory in the way", dir.File("sub"), Ops(), "replacing " + dir.File("sub") + ": "},
  };
  ::mkdir(dir.File("sub").c_str(), 0700);
  // The old contents are rewritten before each case, so each case is checked on its own; "sub"
  // shows in the listing only because of the mkdir above, and no temporary file may be left after
  // any failure.
  for (auto& c : cases) {
    WriteFile(path, "old contents\n");
    auto err = sslvpn::WriteConfig(c.Path, c.Cfg, false);
    ASSERT_TRUE(err) << c.Name;
    EXPECT_TRUE(err.message().starts_with(c.WantPrefix)) << c.Name << ": " << err.message();
    EXPECT_EQ(ReadFile(path), "old contents\n") << c.Name;
    EXPECT_EQ(netlab::ListDir(dir.GetPath()), (std::vector<std::string>{"p.ini", "sub"})) << c.Name;
  }
}

// A reader never sees a part of a file: each read returns one whole version.
TEST(WriteConfig, ReaderSeesOneWholeVersion) {
  TempDir dir;
  auto path = dir.File("p.ini");
  auto a = Ops();
  // The two hostnames differ in length (20000 and 30000 bytes), so a file mixing parts of both, or
  // cut short, matches neither expected text.
  a.Hostname = std::string(20000, 'a');
  auto b = Ops();
  b.Hostname = std::string(30000, 'b');
  auto text_a = sslvpn::ConfigText(a, false), text_b = sslvpn::ConfigText(b, false);
  ASSERT_FALSE(sslvpn::WriteConfig(path, a, false));

  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::jthread reader([&] {
    while (!stop) {
      auto got = ReadFile(path);
      if (got != text_a && got != text_b) torn = true;
    }
  });
  // The writes alternate, starting with b at i = 0, so the file keeps changing while the reader
  // polls it.
  for (int i = 0; i < 300; i++) ASSERT_FALSE(sslvpn::WriteConfig(path, i % 2 ? a : b, false));
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
}
