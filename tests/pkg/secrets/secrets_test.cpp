// Entry keys and the Get/Set/Delete rules on top of any backend. The desktop keyring itself
// is exercised in keyring_test.cpp.
#include "pkg/secrets/secrets.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "pkg/secrets/lower.hpp"
#include "tests/support/memory_keyring.hpp"

namespace {

using MemoryBackend = testsupport::MemoryKeyring;

// Installs an in-memory keyring as the process-wide backend for each test and restores the
// previous one afterwards. Tests therefore see only the entries they plant in mem_->Items and can
// check the exact requests recorded in mem_->Calls.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = secrets::SetBackend(mem_); }
  void TearDown() override { secrets::SetBackend(previous_); }
  std::shared_ptr<MemoryBackend> mem_ = std::make_shared<MemoryBackend>();
  std::shared_ptr<secrets::Backend> previous_;
};

}  // namespace

TEST(SecretsKey, NormaliseGateway) {
  struct Case {
    const char *In, *Want;
  } cases[] = {
      {"HTTPS://VPN.Example.COM:8443/remote/login?x=1", "vpn.example.com:8443"},
      {"vpn.example.com:8443", "vpn.example.com:8443"},
      {"  vpn.example.com:8443\t", "vpn.example.com:8443"},
      {"https://Vpn.Example.com/path/x", "vpn.example.com"},
      {"Vpn.Example.com", "vpn.example.com"},
      {"http://host?q=1", "host"},
      {"host#frag", "host"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"https://[2001:DB8::1]:443/x", "[2001:db8::1]:443"},
      {"2001:DB8::1", "2001:db8::1"},  // no brackets: no port to split off
      {"[::1]", "[::1]"},
      {"[::1]x:1", "[::1]x:1"},
      {"host:", "host:"},
      {"a://b://c", "b:"},
      {"HOST:HTTPS", "host:HTTPS"},  // the port is kept as typed
      {"", ""},
      {"   ", ""},
      {"\xc2\xa0gw.example.com\xe3\x80\x80", "gw.example.com"},  // no-break and ideographic spaces
      {"\xc3\x84" "BC.example:1", "\xc3\xa4" "bc.example:1"},
  };
  for (auto& c : cases) EXPECT_EQ(secrets::NormalizeGateway(c.In), c.Want) << c.In;
}

// Keys made before must be found again: lower case maps every code point as the desktop's
// text library does, and bytes that are not UTF-8 stay as they are.
TEST(SecretsKey, LowerCaseAsTheDesktopTextLibraryAndBadBytesKept) {
  // LowerRune is compared with GLib's g_unichar_tolower on every code point. Only the first five
  // mismatches are printed, so a wholesale mismatch does not flood the log, while wrong still
  // counts them all.
  int wrong = 0;
  for (char32_t c = 0; c < 0x110000; c++) {
    // U+D800 to U+DFFF are skipped because surrogates are not scalar values and cannot occur in
    // valid UTF-8.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto want = static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
    if (secrets::LowerRune(c) != want && ++wrong <= 5)
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << ": " << static_cast<uint32_t>(secrets::LowerRune(c))
                    << ", want " << static_cast<uint32_t>(want);
  }
  EXPECT_EQ(wrong, 0);

  // NormalizeProvider trims the input and then lowers each code point. An invalid sequence (the
  // labelled rows) is copied byte for byte while the valid text around it is still lowered. A
  // mapping may also change the encoded length.
  struct Case {
    const char *In, *Want;
  } cases[] = {
      {"A\xff" "B", "a\xff" "b"},
      {"\xc3", "\xc3"},                                      // cut short
      {"\xc3\x84\xc3", "\xc3\xa4\xc3"},
      {"\xc0\xaf" "X", "\xc0\xaf" "x"},                       // overlong
      {"\xed\xa0\x80" "Z", "\xed\xa0\x80" "z"},             // surrogate
      {"\xf4\x90\x80\x80" "Q", "\xf4\x90\x80\x80" "q"},   // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\xf8\x88\x80\x80\x80"},   // five bytes
      {"\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2"},           // four bytes, with a lower case
      {"\xc3\x84\xe2\x85\xa0\xe2\x92\xb6", "\xc3\xa4\xe2\x85\xa0\xe2\x92\xb6"},  // numerals and circled letters stay
      {"\xc4\xb0", "i"},
      {"\xe1\xba\x9e", "\xc3\x9f"},
      {"\xef\xbf\xbe" "A", "\xef\xbf\xbe" "a"},
      {"\xe2\x80\x83" "X\xe2\x80\x83", "x"},
      {"\xcd\x85" "X", "\xcd\x85" "x"},
  };
  for (auto& c : cases) EXPECT_EQ(secrets::NormalizeProvider(c.In), c.Want) << c.In;
}

// Key trims and normalises provider and gateway, only trims the account (whose case is kept), and
// joins the three with "|". LegacyKey joins the inputs exactly as passed, spaces and case
// included.
TEST(SecretsKey, KeyTable) {
  const std::string want = "h3c|vpn.example.com:8443|alice";
  EXPECT_EQ(secrets::Key("h3c", "HTTPS://VPN.Example.COM:8443/remote", "alice"), want);
  EXPECT_EQ(secrets::Key("H3C ", "vpn.example.com:8443", " alice "), want);
  EXPECT_EQ(secrets::Key("\th3c", "  vpn.example.com:8443  ", "alice"), want);
  EXPECT_NE(secrets::Key("h3c", "vpn.example.com:8443", "Alice"), want);
  EXPECT_EQ(secrets::Key("vone", "https://gw/", "Bob"), "vone|gw|Bob");
  EXPECT_EQ(secrets::Key("", "", ""), "||");
  EXPECT_EQ(secrets::LegacyKey(" H3C", "https://GW/", "bob "), " H3C|https://GW/|bob ");
  EXPECT_EQ(secrets::NormalizeProvider("  DPTech\n"), "dptech");
}

// Set returns an error that is empty on success, and Get returns the password with a found flag.
// The backend item is named Service, a slash and the normalised key. An account differing only in
// case is a different key.
TEST_F(Secrets, SetThenGetWithAnotherSpelling) {
  ASSERT_FALSE(secrets::Set("H3C", "https://VPN.example.com:443/", "alice", "s3cret"));
  auto [pw, found] = secrets::Get("h3c ", "vpn.example.com:443", " alice");
  EXPECT_TRUE(found);
  EXPECT_EQ(pw, "s3cret");
  EXPECT_EQ(mem_->Items.count(std::string(secrets::Service) + "/h3c|vpn.example.com:443|alice"), 1u);
  auto [other, other_found] = secrets::Get("h3c", "vpn.example.com:443", "ALICE");
  EXPECT_FALSE(other_found);
  EXPECT_EQ(other, "");
}

// Get tries the normalised key and, on a miss, the legacy key. A legacy hit is copied to the new
// key and the old entry is deleted, leaving only fresh. The second Get records a single request,
// so the copy now answers directly.
TEST_F(Secrets, LegacyEntryMovesToTheNewKeyOnce) {
  const std::string raw = std::string(secrets::Service) + "/H3C|https://VPN.example.com:443/|alice ";
  const std::string fresh = std::string(secrets::Service) + "/h3c|vpn.example.com:443|alice";
  mem_->Items[raw] = "old-pw";
  auto [pw, found] = secrets::Get("H3C", "https://VPN.example.com:443/", "alice ");
  EXPECT_TRUE(found);
  EXPECT_EQ(pw, "old-pw");
  EXPECT_EQ(mem_->Items, (std::map<std::string, std::string>{{fresh, "old-pw"}}));

  mem_->Calls.clear();
  auto [again, found_again] = secrets::Get("H3C", "https://VPN.example.com:443/", "alice ");
  EXPECT_TRUE(found_again);
  EXPECT_EQ(again, "old-pw");
  EXPECT_EQ(mem_->Calls, (std::vector<std::string>{"get h3c|vpn.example.com:443|alice"}));
}

// An empty stored password counts as no entry, so Get goes on to the legacy key. In the second
// half the legacy spelling equals the normalised key, so nothing else is tried.
TEST_F(Secrets, EmptyPasswordCountsAsMissing) {
  const std::string legacy = "H3C|GW:1|a";
  mem_->Items[std::string(secrets::Service) + "/h3c|gw:1|a"] = "";
  mem_->Items[std::string(secrets::Service) + "/" + legacy] = "from-legacy";
  auto [pw, found] = secrets::Get("H3C", "GW:1", "a");
  EXPECT_TRUE(found);
  EXPECT_EQ(pw, "from-legacy");

  mem_->Items.clear();
  mem_->Items[std::string(secrets::Service) + "/h3c|gw:1|a"] = "";
  EXPECT_FALSE(secrets::Get("h3c", "gw:1", "a").second);
}

// A legacy entry is only removed once its copy under the new key is stored; otherwise a
// failing keyring would lose the password.
TEST_F(Secrets, LegacyEntryKeptWhenTheMoveFails) {
  const std::string raw = std::string(secrets::Service) + "/H3C|GW:1|a";
  mem_->Items[raw] = "pw";
  // With every Set failing, the copy under the new key cannot be stored.
  mem_->FailSet = rt::Error("secrets: locked");
  auto [pw, found] = secrets::Get("H3C", "GW:1", "a");
  EXPECT_TRUE(found);
  EXPECT_EQ(pw, "pw");
  EXPECT_EQ(mem_->Items.count(raw), 1u);
}

// With all three operations failing, Get reports not found instead of an error, Set passes the
// backend's message through unchanged, and Delete returns nothing to check.
TEST_F(Secrets, KeyringErrors) {
  mem_->Items[std::string(secrets::Service) + "/h3c|gw|a"] = "pw";
  mem_->FailGet = rt::Error("secrets: The name org.freedesktop.secrets was not provided by any .service files");
  mem_->FailSet = mem_->FailGet;
  mem_->FailDelete = mem_->FailGet;
  auto [pw, found] = secrets::Get("h3c", "gw", "a");
  EXPECT_FALSE(found);
  EXPECT_EQ(pw, "");
  auto err = secrets::Set("h3c", "gw", "a", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), mem_->FailSet.message());
  secrets::Delete("h3c", "gw", "a");  // silent

  // A keyring that did not answer in time is not asked a second time.
  mem_->Calls.clear();
  // After an rt::ErrTimeout, Get skips the legacy lookup and Delete skips the second key, as the
  // two recorded calls show.
  mem_->FailGet = rt::Error("secrets: no answer from the secret service within 5s", rt::ErrTimeout);
  mem_->FailDelete = mem_->FailGet;
  EXPECT_FALSE(secrets::Get("H3C", "GW", "a").second);
  secrets::Delete("H3C", "GW", "a");
  EXPECT_EQ(mem_->Calls, (std::vector<std::string>{"get h3c|gw|a", "delete h3c|gw|a"}));
}

// Delete removes the entries under both the normalised and the raw spelling, leaving the other
// account's entry.
TEST_F(Secrets, DeleteRemovesBothKeysAndIgnoresMissingEntries) {
  mem_->Items[std::string(secrets::Service) + "/h3c|gw|a"] = "new";
  mem_->Items[std::string(secrets::Service) + "/H3C|GW|a"] = "old";
  mem_->Items[std::string(secrets::Service) + "/h3c|gw|b"] = "other";
  secrets::Delete("H3C", "GW", "a");
  EXPECT_EQ(mem_->Items.size(), 1u);
  secrets::Delete("H3C", "GW", "nobody");
  // Same raw and normalised key: asked once.
  mem_->Calls.clear();
  secrets::Delete("h3c", "gw", "b");
  EXPECT_EQ(mem_->Calls, (std::vector<std::string>{"delete h3c|gw|b"}));
  EXPECT_TRUE(mem_->Items.empty());
}

// SetBackend returns the backend it replaces, and nullptr installs the desktop keyring backend
// rather than leaving none. This test is outside the fixture, so it restores the original backend
// itself.
TEST(SecretsBackend, NullPutsTheDesktopKeyringBack) {
  auto mem = std::make_shared<MemoryBackend>();
  auto old = secrets::SetBackend(mem);
  EXPECT_EQ(secrets::CurrentBackend(), mem);
  auto replaced = secrets::SetBackend(nullptr);
  EXPECT_EQ(replaced, mem);
  EXPECT_NE(dynamic_cast<secrets::KeyringBackend*>(secrets::CurrentBackend().get()), nullptr);
  secrets::SetBackend(old);
}
