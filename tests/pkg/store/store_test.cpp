/*
 * Tests the JSON profile store, which holds profiles, the last-used id and settings. Covered are
 * the exact bytes of the file and of an export, upgrades applied when older files are opened,
 * lenient reading, the Save, Delete and settings operations, Import, and how the file is written
 * (modes, owners, links, failed and concurrent writes), plus NewId. Each test works in its own
 * TempDir and opens the store with OpenAt. Slurp and Spit move raw bytes, so files can be seeded
 * and compared exactly, and reopening a path shows what actually reached the disk.
 */
#include "pkg/store/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/store/json.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using store::OpenAt;
using store::Profile;

namespace {

using testsupport::TempDir;

// A missing file makes the stream fail, and the empty range then yields "", which the concurrent
// test treats as not yet written.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binary mode with truncation writes the given bytes exactly, with nothing added or translated.
void Spit(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat reports a symlink's own mode, not its target's. The 07777 mask keeps the permission bits
// plus setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in a directory, to catch temporary files left behind.
std::set<std::string> Entries(const std::string& dir) {
  // A directory listing that tests compare against the expected names.
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// On failure it records a non-fatal test failure and returns null, so callers still ASSERT_TRUE on
// the pointer before using it.
std::unique_ptr<store::Store> MustOpen(const std::string& path) {
  auto s = OpenAt(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Provider, gateway and account are fixed, so tests vary only the id, name, fields and remember
// flag.
Profile MakeProfile(std::string id, std::string name, core::Map fields = {}, bool remember = false) {
  return Profile{std::move(id), "h3c", std::move(name), "vpn.example.com", "alice", std::move(fields), remember};
}

std::vector<std::string> Names(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.Name);
  return out;
}

}  // namespace

// ---- the exact text of the file and of an export ----

TEST(StoreText, FileMatchesGoldenText) {
  // The first write of a store that never held a profile gives "profiles": null and no "last"
  // member, with no newline after the closing brace. SetSetting returns an error that is empty on
  // success.
  TempDir dir;
  auto path = dir.File("profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);

  ASSERT_FALSE(st->SetSetting("lang", "zh"));
  EXPECT_EQ(Slurp(path),
            "{\n"
            "  \"version\": 3,\n"
            "  \"profiles\": null,\n"
            "  \"settings\": {\n"
            "    \"lang\": \"zh\"\n"
            "  }\n"
            "}");

  Profile a{"p-1",
            "h3c",
            "Office <main> & \"HQ\"",
            "https://vpn.example.com:443/path?a=1&b=2",
            "\xe5\xbc\xa0\xe4\xb8\x89",  // 张三
            {{"tun_mode", "auto"}, {"b", "line1\nline2\ttab\r"}, {"a", "\\back\x01\x7f\b\f"}},
            true};
  Profile b{"p-2", "vone", "sep\xe2\x80\xa8x\xe2\x80\xa9y", "bad\xff" "byte", "\xf0\x9f\x98\x80", {}, false};
  ASSERT_TRUE(st->Save(a).has_value());
  ASSERT_TRUE(st->Save(b));
  ASSERT_FALSE(st->SetSetting("b", "x"));
  EXPECT_EQ(Slurp(path),
            "{\n"
            "  \"version\": 3,\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"p-1\",\n"
            "      \"provider\": \"h3c\",\n"
            "      \"name\": \"Office \\u003cmain\\u003e \\u0026 \\\"HQ\\\"\",\n"
            "      \"gateway\": \"https://vpn.example.com:443/path?a=1\\u0026b=2\",\n"
            "      \"account\": \"\xe5\xbc\xa0\xe4\xb8\x89\",\n"
            "      \"fields\": {\n"
            "        \"a\": \"\\\\back\\u0001\x7f\\b\\f\",\n"
            "        \"b\": \"line1\\nline2\\ttab\\r\",\n"
            "        \"tun_mode\": \"auto\"\n"
            "      },\n"
            "      \"remember\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"p-2\",\n"
            "      \"provider\": \"vone\",\n"
            "      \"name\": \"sep\\u2028x\\u2029y\",\n"
            "      \"gateway\": \"bad\\ufffdbyte\",\n"
            "      \"account\": \"\xf0\x9f\x98\x80\"\n"
            "    }\n"
            "  ],\n"
            "  \"last\": \"p-2\",\n"
            "  \"settings\": {\n"
            "    \"b\": \"x\",\n"
            "    \"lang\": \"zh\"\n"
            "  }\n"
            "}");
}

TEST(StoreText, ExportMatchesGoldenTextAndEndsWithOneNewline) {
  // An export always writes a list, "[]" when empty, ends with exactly one newline, and carries
  // neither "last" nor "settings", even after a setting is stored.
  TempDir dir;
  auto st = MustOpen(dir.File("profiles.json"));
  ASSERT_TRUE(st);

  std::ostringstream empty;
  ASSERT_FALSE(st->Export(empty));
  EXPECT_EQ(empty.str(), "{\n  \"version\": 3,\n  \"profiles\": []\n}\n");

  ASSERT_TRUE(st->Save(MakeProfile("p-9", "Lab", {{"tun_mode", "tun"}})));
  ASSERT_FALSE(st->SetSetting("lang", "en"));
  std::ostringstream out;
  ASSERT_FALSE(st->Export(out));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"version\": 3,\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"p-9\",\n"
            "      \"provider\": \"h3c\",\n"
            "      \"name\": \"Lab\",\n"
            "      \"gateway\": \"vpn.example.com\",\n"
            "      \"account\": \"alice\",\n"
            "      \"fields\": {\n"
            "        \"tun_mode\": \"tun\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(StoreText, QuotingTable) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"", R"("")"},
      {"plain ascii ~", R"("plain ascii ~")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},                 // é stays UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut short
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string out;
    store::detail::AppendQuoted(out, cases[i].In);
    EXPECT_EQ(out, cases[i].Want) << "case " << i;
    // Whatever it writes, a JSON reader takes back.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(StoreText, ReadBackGivesTheSameStoreAndTheSameBytes) {
  // Reopens the file and compares values, including a newline inside a setting and a setting set
  // to "". SetLast to the value already there rewrites the file, and identical bytes show that
  // reading and writing back loses nothing and the writer's output does not vary.
  TempDir dir;
  auto path = dir.File("profiles.json");
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Save(MakeProfile("p-1", "A <1>", {{"k", "v&w"}}, true)));
    ASSERT_TRUE(st->Save(MakeProfile("p-2", "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4")));  // 办公室
    ASSERT_FALSE(st->SetSetting("route_proxy_match", "10.0.0.1\n10.0.0.2"));
    ASSERT_FALSE(st->SetSetting("empty", ""));
  }
  auto before = Slurp(path);
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  auto ps = st->Profiles();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0], MakeProfile("p-1", "A <1>", {{"k", "v&w"}}, true));
  EXPECT_EQ(ps[1].Name, "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4");
  EXPECT_EQ(st->Last(), "p-2");
  EXPECT_EQ(st->Setting("route_proxy_match"), "10.0.0.1\n10.0.0.2");
  EXPECT_TRUE(st->HasSetting("empty"));
  ASSERT_FALSE(st->SetLast("p-2"));
  EXPECT_EQ(Slurp(path), before);
}

// "profiles" is null only while the store never held a profile; a list that exists stays
// a list, even when empty.
TEST(StoreText, NullVersusEmptyProfileList) {
  // Cases traced: a loaded null survives an unknown delete and a loaded [] stays [], while
  // deleting the only saved profile leaves []. An import that brings no new profiles and a file
  // without the member both keep null.
  struct Case {
    const char* Name;
    const char* Initial;  // nullptr: no file
    std::function<void(store::Store&)> Change;
    const char* Want;
  } cases[] = {
      {"new store, a setting", nullptr, [](store::Store& s) { s.SetSetting("lang", "en"); }, "null"},
      {"loaded null, unknown delete", R"({"version":3,"profiles":null})", [](store::Store& s) { s.Delete("p-x"); }, "null"},
      {"loaded [], a setting", R"({"version":3,"profiles":[]})", [](store::Store& s) { s.SetSetting("lang", "en"); }, "[]"},
      {"saved then deleted", nullptr,
       [](store::Store& s) {
         // Save returns the stored profile, so a profile saved with an empty id reports the id it
         // was given, which the delete then uses.
         s.Delete(s.Save(MakeProfile("", "x"))->ID);
       },
       "[]"},
      {"empty import", nullptr,
       [](store::Store& s) {
         std::istringstream in(R"({"version":3,"profiles":[]})");
         s.Import(in);
       },
       "null"},
      {"no member at all", R"({"version":3})", [](store::Store& s) { s.SetLast(""); }, "null"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    auto path = dir.File("profiles.json");
    if (c.Initial) Spit(path, c.Initial);
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    c.Change(*st);
    auto text = Slurp(path);
    // Only the text after "profiles": is checked, not the whole file.
    EXPECT_NE(text.find(std::string("\"profiles\": ") + c.Want), std::string::npos) << text;
  }
}

// ---- migrations on load ----

TEST(StoreMigrate, UnversionedFileGetsCurrentIdentifiersAndTunnelMode) {
  // An unversioned file has its ids replaced by "p-" ids, with "last" following the renamed
  // profile. A named tun_name becomes tun_mode "tun" and is dropped. The file is rewritten at
  // once, losing top-level members the store does not know.
  TempDir dir;
  auto path = dir.File("profiles.json");
  Spit(path, R"({"profiles":[
    {"id":"1","provider":"h3c","name":"one","gateway":"g1","account":"a","fields":{"tun_name":"tun0"}},
    {"id":"2","provider":"vone","name":"two","gateway":"g2","account":"b"}],
    "last":"2","unknown":{"deep":[1,2,3]}})");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  auto ps = st->Profiles();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_TRUE(ps[0].ID.starts_with("p-") && ps[0].ID.size() > 2) << ps[0].ID;
  EXPECT_TRUE(ps[1].ID.starts_with("p-") && ps[1].ID.size() > 2) << ps[1].ID;
  EXPECT_NE(ps[0].ID, ps[1].ID);
  EXPECT_EQ(st->Last(), ps[1].ID);
  EXPECT_EQ(ps[0].Fields, (core::Map{{"tun_mode", "tun"}}));

  // Rewritten at once, in the current form.
  auto doc = nlohmann::json::parse(Slurp(path));
  EXPECT_EQ(doc["version"], 3);
  EXPECT_EQ(doc["profiles"][0]["id"], ps[0].ID);
  EXPECT_EQ(doc["profiles"][1]["id"], ps[1].ID);
  EXPECT_EQ(doc["last"], ps[1].ID);
  EXPECT_FALSE(doc.contains("unknown"));
}

TEST(StoreMigrate, TunnelModeAndIdentifierTable) {
  // Rows traced: before version 2 (no member, 0, 1 or negative), a non-blank tun_name gives
  // tun_mode "tun" and an empty or blank one "auto". An existing tun_mode is kept, and tun_name is
  // removed in each of these rows. From version 2 on, tun_name is left alone. Below version 3, an
  // id that is not "p-" plus at least one character is replaced; version 3 keeps any id.
  struct Case {
    const char* Name;
    int Version;  // -1: member absent
    const char* Id;
    const char* Fields;  // JSON object text, or "" for none
    core::Map WantFields;
    bool IdKept;
  } cases[] = {
      {"v1 empty tun_name", 1, "p-1", R"({"tun_name":""})", {{"tun_mode", "auto"}}, true},
      {"v1 blank tun_name", 1, "p-1", R"({"tun_name":"  "})", {{"tun_mode", "auto"}}, true},
      {"v1 named tun", 1, "p-1", R"({"tun_name":"tun7","x":"y"})", {{"tun_mode", "tun"}, {"x", "y"}}, true},
      {"v1 mode already set", 1, "p-1", R"({"tun_mode":"userspace","tun_name":"tun0"})", {{"tun_mode", "userspace"}}, true},
      {"v1 neither", 1, "p-1", R"({"a":"b"})", {{"a", "b"}}, true},
      {"v0 no fields", 0, "p-1", "", {}, true},
      {"v2 keeps tun_name", 2, "p-1", R"({"tun_name":"tun0"})", {{"tun_name", "tun0"}}, true},
      {"negative version migrates", -5, "p-1", R"({"tun_name":""})", {{"tun_mode", "auto"}}, true},
      {"v2 bare p- replaced", 2, "p-", "", {}, false},
      {"v2 other prefix replaced", 2, "q-17", "", {}, false},
      {"v2 empty id replaced", 2, "", "", {}, false},
      {"v2 p-x kept", 2, "p-x", "", {}, true},
      {"v3 old id kept", 3, "7", R"({"tun_name":"tun0"})", {{"tun_name", "tun0"}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    auto path = dir.File("profiles.json");
    std::string doc = "{";
    // Version 0 is written as a missing member as well, so the v0 row tests a file with no version
    // at all.
    if (c.Version != -1 && c.Version != 0) doc += "\"version\":" + std::to_string(c.Version) + ",";
    doc += R"("profiles":[{"id":")" + std::string(c.Id) + R"(","name":"n")";
    if (*c.Fields) doc += std::string(R"(,"fields":)") + c.Fields;
    // "last" is set to the row's id so the test can check that it is renamed along with the
    // profile.
    doc += R"(}],"last":")" + std::string(c.Id) + "\"}";
    Spit(path, doc);
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    auto ps = st->Profiles();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].Fields, c.WantFields);
    if (c.IdKept) {
      EXPECT_EQ(ps[0].ID, c.Id);
    } else {
      EXPECT_TRUE(ps[0].ID.starts_with("p-") && ps[0].ID.size() > 2) << ps[0].ID;
    }
    // "last" follows a renamed profile, except that an empty id was never a name for it.
    EXPECT_EQ(st->Last(), *c.Id ? ps[0].ID : "");
    // Only files older than version 3 are rewritten on open.
    EXPECT_EQ(Slurp(path) == doc, c.Version >= 3);
  }
}

TEST(StoreMigrate, CurrentFileIsNotRewrittenAndNewerFileIsLoweredAtTheNextChange) {
  // A version 3 file is opened without a rewrite, so its bytes (including an unknown member) and
  // its mode 0640 stay. A version 5 file is also left alone on open, but the next change writes it
  // as version 3 and drops members the store does not know.
  TempDir dir;
  auto path = dir.File("profiles.json");
  const std::string v3 = R"({"version":3,"profiles":[{"id":"p-1","name":"a"}],"last":"p-1","future":true})";
  Spit(path, v3);
  ::chmod(path.c_str(), 0640);
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(Slurp(path), v3);
  EXPECT_EQ(ModeOf(path), 0640u);

  const std::string v5 = R"({"version":5,"profiles":[{"id":"p-1","name":"a","future":{"x":1}}]})";
  Spit(path, v5);
  st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(Slurp(path), v5);
  ASSERT_EQ(st->Profiles().size(), 1u);
  ASSERT_FALSE(st->SetLast("p-1"));
  auto doc = nlohmann::json::parse(Slurp(path));
  EXPECT_EQ(doc["version"], 3);
  EXPECT_FALSE(doc["profiles"][0].contains("future"));
}

TEST(StoreMigrate, ManyOldIdentifiersAllBecomeDistinct) {
  TempDir dir;
  auto path = dir.File("profiles.json");
  std::string doc = R"({"version":2,"profiles":[)";
  // 200 profiles share only three old ids, "0", "1" and "2". Migration must give each its own new
  // id, not one per old id.
  for (int i = 0; i < 200; i++) doc += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i % 3) + R"(","name":"n"})";
  doc += "]}";
  Spit(path, doc);
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  std::set<std::string> ids;
  for (auto& p : st->Profiles()) ids.insert(p.ID);
  EXPECT_EQ(ids.size(), 200u);
}

// ---- reading ----

TEST(StoreRead, MemberNamesMatchAnyCapitalisationAndNullMeansZero) {
  // Member names match in any capitalisation. A null string becomes "", a null field value becomes
  // "", and a null entry in the profile list becomes a default Profile rather than being skipped.
  TempDir dir;
  auto path = dir.File("profiles.json");
  Spit(path, R"({"VERSION":3,"Profiles":[{"ID":"p-1","Provider":"h3c","NAME":"a","gateway":null,"Remember":true,
                 "fields":{"k":null}}, null],"Last":"p-1","Settings":{"lang":"zh"}})");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  auto ps = st->Profiles();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0], (Profile{"p-1", "h3c", "a", "", "", {{"k", ""}}, true}));
  EXPECT_EQ(ps[1], Profile{});
  EXPECT_EQ(st->Last(), "p-1");
  EXPECT_EQ(st->Setting("lang"), "zh");
}

// ---- operations ----

TEST(StoreOps, SaveByNameReplacesInPlaceAndSetsLast) {
  // Saving with an empty id and a name that already exists replaces that profile in place, keeping
  // its id and position, and makes it "last". The later calls show that a given id is matched
  // before the name, and that an unknown given id is appended even when its name repeats.
  TempDir dir;
  auto path = dir.File("profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  auto a = st->Save(MakeProfile("", "a")).value_or(Profile{});
  auto b = st->Save(MakeProfile("", "b")).value_or(Profile{});
  ASSERT_TRUE(st->Save(MakeProfile("", "c")));
  EXPECT_TRUE(a.ID.starts_with("p-"));
  EXPECT_NE(a.ID, b.ID);

  auto changed = MakeProfile("", "b", {{"k", "v"}}, true);
  changed.Gateway = "other";
  auto saved = st->Save(changed);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ID, b.ID);
  auto ps = st->Profiles();
  EXPECT_EQ(Names(ps), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ps[1].Gateway, "other");
  EXPECT_TRUE(ps[1].Remember);
  EXPECT_EQ(st->Last(), b.ID);

  // A given identifier wins over the name; an unknown one is appended.
  ASSERT_TRUE(st->Save(MakeProfile(a.ID, "renamed")));
  ASSERT_TRUE(st->Save(MakeProfile("p-own", "c")));
  EXPECT_EQ(Names(st->Profiles()), (std::vector<std::string>{"renamed", "b", "c", "c"}));
  EXPECT_EQ(st->Last(), "p-own");

  // All of it is on disk.
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Profiles(), st->Profiles());
  EXPECT_EQ(again->Last(), "p-own");
}

TEST(StoreOps, DeleteClearsLastAndUnknownIdIsNotAnError) {
  // Deleting a profile that is not "last" leaves "last" alone, while deleting the one it names
  // clears it. Deleting an unknown id is not an error and still writes the file: after the unlink,
  // the file comes back with the same bytes.
  TempDir dir;
  auto path = dir.File("profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  st->Save(MakeProfile("p-1", "a"));
  st->Save(MakeProfile("p-2", "b"));
  ASSERT_FALSE(st->Delete("p-1"));
  EXPECT_EQ(st->Last(), "p-2");
  ASSERT_FALSE(st->Delete("p-2"));
  EXPECT_EQ(st->Last(), "");
  EXPECT_TRUE(st->Profiles().empty());
  auto before = Slurp(path);
  ::unlink(path.c_str());
  ASSERT_FALSE(st->Delete("p-nothing"));
  EXPECT_EQ(Slurp(path), before);  // rewritten unchanged
}

TEST(StoreOps, SettingsTable) {
  // Setting gives "" both when the key is absent and when it is set to "", and HasSetting is what
  // tells the two apart.
  TempDir dir;
  auto st = MustOpen(dir.File("profiles.json"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Setting("lang"), "");
  EXPECT_FALSE(st->HasSetting("lang"));
  ASSERT_FALSE(st->SetSetting("lang", ""));
  EXPECT_TRUE(st->HasSetting("lang"));
  ASSERT_FALSE(st->SetSetting("lang", "zh"));
  EXPECT_EQ(st->Setting("lang"), "zh");
}

TEST(StoreOps, CoreDropsTheRememberFlag) {
  // Core converts to core::Profile, carrying every field except Remember.
  auto p = MakeProfile("p-1", "n", {{"a", "b"}}, true);
  EXPECT_EQ(p.Core(), (core::Profile{"p-1", "h3c", "n", "vpn.example.com", "alice", {{"a", "b"}}}));
}

TEST(StoreOps, MissingFileGivesEmptyStoreAndWritesNothing) {
  // Opening a missing path, even in a missing directory, gives an empty store and creates neither
  // the directory nor the file.
  TempDir dir;
  auto path = dir.File("sub/profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Profiles().empty());
  EXPECT_EQ(st->Last(), "");
  EXPECT_FALSE(fs::exists(dir.File("sub")));
}

// ---- import ----

TEST(StoreImport, IdentifiersNamesAndSkippedEntries) {
  // Traced: five entries give a count of 4, because the entry with empty name, gateway and account
  // is dropped even though it has fields. The "existing" entry matches p-keep by name and updates
  // it in place. Id-less new entries get ids ending in "-0" and "-1" in input order, and the given
  // id is kept. tun_name is converted even though the input declares version 3. The import's
  // "last" and settings are ignored, and the result reaches the disk.
  TempDir dir;
  auto path = dir.File("profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  st->Save(MakeProfile("p-keep", "existing"));
  st->SetLast("p-keep");
  std::istringstream in(R"({"version":3,"profiles":[
      {"provider":"h3c","name":"new one","gateway":"g","account":"a"},
      {"provider":"h3c","name":"","gateway":"","account":"","fields":{"x":"y"}},
      {"provider":"vone","name":"new two","gateway":"g2","account":"b","fields":{"tun_name":"tun3"}},
      {"provider":"dptech","name":"existing","gateway":"changed","account":"c","remember":true},
      {"id":"p-given","provider":"h3c","name":"given","gateway":"g3","account":"d"}
    ],"last":"p-given","settings":{"lang":"zh"}})");
  auto n = st->Import(in);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
  auto ps = st->Profiles();
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[0].ID, "p-keep");
  EXPECT_EQ(ps[0].Gateway, "changed");
  EXPECT_TRUE(ps[0].Remember);
  EXPECT_TRUE(ps[1].ID.starts_with("p-") && ps[1].ID.ends_with("-0")) << ps[1].ID;
  EXPECT_EQ(ps[1].Name, "new one");
  EXPECT_TRUE(ps[2].ID.ends_with("-1")) << ps[2].ID;
  EXPECT_EQ(ps[2].Fields, (core::Map{{"tun_mode", "tun"}}));
  EXPECT_EQ(ps[3].ID, "p-given");
  // Import leaves "last" and the settings alone.
  EXPECT_EQ(st->Last(), "p-keep");
  EXPECT_FALSE(st->HasSetting("lang"));
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Profiles(), ps);
}

TEST(StoreImport, ExportOfOneStoreImportsIntoAnother) {
  TempDir dir;
  auto a = MustOpen(dir.File("a.json"));
  auto b = MustOpen(dir.File("b.json"));
  ASSERT_TRUE(a && b);
  a->Save(MakeProfile("p-1", "x <y>", {{"k", "\xe2\x80\xa8"}}, true));
  a->Save(MakeProfile("p-2", "z"));
  std::stringstream buf;
  ASSERT_FALSE(a->Export(buf));
  buf << "trailing text after the document is not read";
  // Import reads one JSON value and stops there, so the text written after the export is never
  // parsed, and ids given in the export are kept.
  auto n = b->Import(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(b->Profiles(), a->Profiles());
}

TEST(StoreImport, UndecodableInputChangesNothing) {
  // Each input fails differently: empty, bad syntax, truncated, a non-object top level, a wrong
  // type for profiles, a string or fractional version, a numeric id, a non-string field value, a
  // string remember flag, and a number as a profile. Every one must fail with the "store: import:
  // " prefix and leave both memory and the file unchanged.
  const char* inputs[] = {
      "",
      "not json",
      "{\"profiles\": [",
      "[1, 2]",
      "\"text\"",
      R"({"profiles": "x"})",
      R"({"version": "3", "profiles": []})",
      R"({"version": 3.5, "profiles": []})",
      R"({"profiles": [{"id": 5}]})",
      R"({"profiles": [{"name": "n", "fields": {"a": 1}}]})",
      R"({"profiles": [{"name": "n", "remember": "yes"}]})",
      R"({"profiles": [7]})",
  };
  TempDir dir;
  auto path = dir.File("profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  st->Save(MakeProfile("p-1", "a"));
  auto before = Slurp(path);
  auto ps = st->Profiles();
  for (auto* text : inputs) {
    SCOPED_TRACE(text);
    std::istringstream in(text);
    auto n = st->Import(in);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("store: import: ")) << n.error().message();
    EXPECT_EQ(st->Profiles(), ps);
    EXPECT_EQ(Slurp(path), before);
  }
}

// ---- the file on disk ----

TEST(StoreFile, NewFileIs0600InDirectoriesMade0700) {
  // The store creates the file with mode 0600 and each missing directory with mode 0700. The
  // listing shows no temporary file left beside the result.
  TempDir dir;
  auto path = dir.File("a/b/profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->SetSetting("lang", "en"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(Entries(dir.File("a/b")), std::set<std::string>{"profiles.json"});
}

TEST(StoreFile, ExistingModeAndOwnerAreKeptAndALinkIsRefused) {
  TempDir dir;
  auto real = dir.File("profiles.json");
  Spit(real, R"({"version":3,"profiles":null})");
  ::chmod(real.c_str(), 0640);
  // Running as root, the file is first handed to another uid and gid, so that keeping them after a
  // rewrite is visible.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }

  auto st = MustOpen(real);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Save(MakeProfile("p-1", "a")));
  EXPECT_NE(Slurp(real).find("\"p-1\""), std::string::npos);
  EXPECT_EQ(ModeOf(real), 0640u);
  if (root) {
    struct stat rs{};
    ASSERT_EQ(::stat(real.c_str(), &rs), 0);
    // An elevated instance must not take the user's store away from them.
    EXPECT_EQ(rs.st_uid, 65534u);
    EXPECT_EQ(rs.st_gid, 65534u);
  }
  EXPECT_EQ(Entries(dir.GetPath()), (std::set<std::string>{"profiles.json"}));

  // A store reached through a link is read, but an elevated instance writing through it
  // could be sent to any file: the save fails, saying why, and keeps the change in memory.
  auto link = dir.File("linked.json");
  ASSERT_EQ(::symlink("profiles.json", link.c_str()), 0);
  // Opening through the link works and reads the real file. Only the write is refused, which is
  // why via later still holds both profiles.
  auto via = MustOpen(link);
  ASSERT_TRUE(via);
  auto saved = via->Save(MakeProfile("p-2", "b"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "store: write " + link + ": a symbolic link; not written through");
  EXPECT_EQ(Slurp(real).find("\"p-2\""), std::string::npos);
  struct stat ls{};
  ASSERT_EQ(::lstat(link.c_str(), &ls), 0);
  EXPECT_TRUE(S_ISLNK(ls.st_mode));
  EXPECT_EQ(via->Profiles().size(), 2u);
}

TEST(StoreFile, BadFileIsAnErrorAndLeftExactlyAsItWas) {
  // Each row is content that cannot be opened. The error must name the path and a hint: "store:
  // decode ", a type mismatch, or a member path such as profiles[0].fields. The file's bytes, its
  // mode 0604 and the directory listing must stay as they were.
  struct Case {
    const char* Name;
    std::string Content;
    const char* WantInError;
  } cases[] = {
      {"garbage", "garbage\x01\xff", "store: decode "},
      {"truncated", R"({"version":1,"profiles":[{"id":"1")", "store: decode "},
      {"wrong type", R"({"version":1,"profiles":{"id":"1"}})", "profiles: want array, found object"},
      {"wrong member type", R"({"version":1,"profiles":[{"id":"1","fields":["a"]}]})", "profiles[0].fields"},
      {"fractional version", R"({"version":1.5})", "version"},
      {"not an object", R"([])", "store: decode "},
      {"empty", "", "store: decode "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    auto path = dir.File("profiles.json");
    Spit(path, c.Content);
    ::chmod(path.c_str(), 0604);
    auto st = OpenAt(path);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(c.WantInError), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(path), std::string::npos) << st.error().message();
    EXPECT_EQ(Slurp(path), c.Content);
    EXPECT_EQ(ModeOf(path), 0604u);
    EXPECT_EQ(Entries(dir.GetPath()), std::set<std::string>{"profiles.json"});
  }
}

TEST(StoreFile, UnreadableFileIsAnError) {
  TempDir dir;
  auto path = dir.File("profiles.json");

  // A directory in its place.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The message comes from the system's error text for reading a directory.
  auto st = OpenAt(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "store: read " + path + ": Is a directory");
  ::rmdir(path.c_str());

  // A FIFO in its place must not block the program.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  st = OpenAt(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("not a regular file"), std::string::npos) << st.error().message();
  ::unlink(path.c_str());

  // No permission. Root reads anything, so the check runs with the file-system identity
  // of an ordinary user on this thread only.
  const std::string content = R"({"version":3,"profiles":null})";
  Spit(path, content);
  ::chmod(path.c_str(), 0600);
  bool root = ::geteuid() == 0;
  // setfsuid changes only the file-system identity of the calling thread. It is switched back
  // before any assertion, so later file operations and cleanup run as root again.
  if (root) ::setfsuid(65534);
  st = OpenAt(path);
  if (root) ::setfsuid(0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "store: read " + path + ": Permission denied");
  EXPECT_EQ(Slurp(path), content);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(StoreFile, FailedWriteKeepsTheChangeInMemory) {
  TempDir dir;
  // A regular file is then put where the parent directory should be, so the directory cannot be
  // created.
  auto path = dir.File("blocker/profiles.json");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  Spit(dir.File("blocker"), "a file where the directory should be");
  auto saved = st->Save(MakeProfile("", "kept"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("store: mkdir " + dir.GetPath() + "/blocker"), std::string::npos)
      << saved.error().message();
  ASSERT_EQ(st->Profiles().size(), 1u);
  EXPECT_EQ(st->Profiles()[0].Name, "kept");
  EXPECT_TRUE(st->Profiles()[0].ID.starts_with("p-"));
  EXPECT_EQ(st->Last(), st->Profiles()[0].ID);
  // SetSetting also returns an error, because the write fails again, yet the new value is kept in
  // memory. No directory or temporary file appears.
  EXPECT_TRUE(st->SetSetting("lang", "zh"));
  EXPECT_EQ(st->Setting("lang"), "zh");
  EXPECT_EQ(Entries(dir.GetPath()), std::set<std::string>{"blocker"});
}

TEST(StoreFile, MigrationWriteFailureFailsOpenAndKeepsTheOldFile) {
  // Root is needed because the test drops to another file-system identity on this thread: it can
  // read the 0644 file and the 0755 directory but cannot write the directory.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take write permission away on one thread";
  TempDir dir;
  ::chmod(dir.GetPath().c_str(), 0755);
  auto sub = dir.File("cfg");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  auto path = sub + "/profiles.json";
  const std::string old = R"({"profiles":[{"id":"1","name":"a"}]})";
  Spit(path, old);
  ::chmod(path.c_str(), 0644);
  ::setfsuid(65534);  // may read the file and the directory, may not write the directory
  // An unversioned file needs a migration rewrite on open. When that write fails, OpenAt returns
  // the write error instead of a store, and the old bytes stay in place.
  auto st = OpenAt(path);
  ::setfsuid(0);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("store: write " + path), std::string::npos) << st.error().message();
  EXPECT_EQ(Slurp(path), old);
  EXPECT_EQ(Entries(sub), std::set<std::string>{"profiles.json"});
}

// Two stores on one file (as two instances of the program would have) write whole files
// at the same time; a reader must never see a torn or half-written file.
TEST(StoreFile, ConcurrentStoresNeverLeaveATornFile) {
  // Each store cycles through five names per writer, and Save by name replaces the matching
  // profile, so each store ends up holding exactly five profiles. A final count of five shows that
  // one store's whole file replaced the other's rather than a mix of the two. The reader polls
  // until both writers finish and counts any parse failure or wrong version as torn.
  TempDir dir;
  auto path = dir.File("profiles.json");
  auto a = MustOpen(path);
  auto b = MustOpen(path);
  ASSERT_TRUE(a && b);
  constexpr int rounds = 150;
  std::atomic<int> writers_left{2};
  std::atomic<int> torn{0}, reads{0};
  // tag is taken by value, so each thread keeps its own copy.
  auto writer = [&](store::Store& s, std::string tag) {
    for (int i = 0; i < rounds; i++) {
      // Bigger than one write() so a non-atomic rewrite would show.
      core::Map fields;
      // 40 values of 200 bytes each make every file more than 8000 bytes.
      for (int k = 0; k < 40; k++) fields["k" + std::to_string(k)] = std::string(200, static_cast<char>('a' + i % 26));
      auto p = s.Save(MakeProfile("", tag + std::to_string(i % 5), fields));
      if (!p) ADD_FAILURE() << p.error().message();
      // Every seventh round also writes through SetSetting, a second kind of whole-file write.
      if (i % 7 == 0) s.SetSetting("round", std::to_string(i));
    }
    writers_left--;
  };
  std::thread r([&] {
    while (writers_left > 0) {
      auto text = Slurp(path);
      if (text.empty()) continue;  // not written yet
      reads++;
      try {
        auto doc = nlohmann::json::parse(text);
        if (doc["version"] != 3) torn++;
      } catch (...) {
        torn++;
      }
    }
  });
  std::thread wa(writer, std::ref(*a), "a");
  std::thread wb(writer, std::ref(*b), "b");
  wa.join();
  wb.join();
  r.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  auto last = MustOpen(path);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Profiles().size(), 5u);  // one instance's whole view won
  EXPECT_EQ(Entries(dir.GetPath()), std::set<std::string>{"profiles.json"});
}

// ---- identifiers ----

TEST(StoreID, DistinctAndIncreasingAcrossThreads) {
  // Four threads each draw 20000 ids. Each thread's sequence must strictly increase, and all 80000
  // ids must be distinct, so ids are unique and ordered across threads as well as within one.
  constexpr int per_thread = 20000;
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (auto& v : got)
    ts.emplace_back([&v] {
      for (int i = 0; i < per_thread; i++) v.push_back(store::NewId());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  // substr(2) drops the "p-" prefix and stoll parses the digits after it.
  auto num = [](const std::string& id) { return std::stoll(id.substr(2)); };
  for (auto& v : got) {
    for (size_t i = 0; i < v.size(); i++) {
      ASSERT_TRUE(v[i].starts_with("p-"));
      if (i) {
        ASSERT_LT(num(v[i - 1]), num(v[i]));
      }
      all.insert(v[i]);
    }
  }
  EXPECT_EQ(all.size(), 4u * per_thread);
  // Close to the wall clock in nanoseconds.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 60'000'000'000 ns is 60 seconds, the allowed distance from the current time since the epoch.
  EXPECT_LT(std::llabs(now - num(store::NewId())), 60'000'000'000LL);
}
