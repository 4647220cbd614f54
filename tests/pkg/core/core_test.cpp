/*
 * Tests how core::ParseRouteProxy reads route-proxy options from an optional map, how a RouteProxy
 * splits its match text and reports its listen address, and how Profile fields and the truthiness
 * helper treat empty, padded and mixed-case values.
 */
#include "pkg/core/core.hpp"

#include <gtest/gtest.h>

using core::Map;
using core::ParseRouteProxy;

TEST(RouteProxy, ParseTable) {
  // An absent or empty map gives the defaults with proxying on; an empty enabled value turns it
  // off, while padded YES or True keep it on. A blank address falls back to the default and is
  // otherwise trimmed. The match text is kept exactly, even when empty, and a fallback of only
  // spaces becomes empty rather than the default.
  struct C {
    const char* Name;
    std::optional<Map> Opts;
    bool Enabled;
    std::string Addr, Match, Fallback;
  } cases[] = {
      {"absent map", std::nullopt, true, "127.0.0.1:1081", core::DefaultRouteMatch, "http://127.0.0.1:7897"},
      {"empty map", Map{}, true, "127.0.0.1:1081", core::DefaultRouteMatch, "http://127.0.0.1:7897"},
      {"enabled empty", Map{{"route_proxy_enabled", ""}}, false, "127.0.0.1:1081", core::DefaultRouteMatch, "http://127.0.0.1:7897"},
      {"YES spaced", Map{{"route_proxy_enabled", " YES "}}, true, "127.0.0.1:1081", core::DefaultRouteMatch, "http://127.0.0.1:7897"},
      {"True", Map{{"route_proxy_enabled", "True"}}, true, "127.0.0.1:1081", core::DefaultRouteMatch, "http://127.0.0.1:7897"},
      {"addr blank", Map{{"route_proxy_addr", "   "}}, true, "127.0.0.1:1081", core::DefaultRouteMatch, "http://127.0.0.1:7897"},
      {"addr trimmed", Map{{"route_proxy_addr", " 127.0.0.1:9 "}}, true, "127.0.0.1:9", core::DefaultRouteMatch, "http://127.0.0.1:7897"},
      {"match empty kept", Map{{"route_proxy_match", ""}}, true, "127.0.0.1:1081", "", "http://127.0.0.1:7897"},
      {"match untrimmed", Map{{"route_proxy_match", " a "}}, true, "127.0.0.1:1081", " a ", "http://127.0.0.1:7897"},
      {"fallback spaces", Map{{"route_proxy_fallback", "  "}}, true, "127.0.0.1:1081", core::DefaultRouteMatch, ""},
  };
  for (auto& c : cases) {
    // A missing map is passed as a null pointer.
    auto rp = ParseRouteProxy(c.Opts ? &*c.Opts : nullptr);
    EXPECT_EQ(rp.Enabled, c.Enabled) << c.Name;
    EXPECT_EQ(rp.Addr, c.Addr) << c.Name;
    EXPECT_EQ(rp.Match, c.Match) << c.Name;
    EXPECT_EQ(rp.Fallback, c.Fallback) << c.Name;
  }
}

TEST(RouteProxy, DefaultsAreEightPrivateHostsOnePerLine) {
  core::RouteProxy rp = ParseRouteProxy(nullptr);
  auto rules = rp.MatchList();
  EXPECT_EQ(rules.size(), 8u);
  EXPECT_EQ(rp.Match.back() == '\n', false);
  // ListenAddr returns the address only while Enabled is set.
  EXPECT_EQ(rp.ListenAddr(), "127.0.0.1:1081");
  rp.Enabled = false;
  EXPECT_EQ(rp.ListenAddr(), "");
}

TEST(RouteProxy, MatchListSplitsOnCommasAndWhiteSpace) {
  core::RouteProxy rp;
  rp.Match = "a, b\n\n c,,d";
  EXPECT_EQ(rp.MatchList(), (std::vector<std::string>{"a", "b", "c", "d"}));
  rp.Match = "";
  EXPECT_TRUE(rp.MatchList().empty());
  rp.Match = "\t10.0.0.0/8\r\n*.corp.example:443 ";
  EXPECT_EQ(rp.MatchList(), (std::vector<std::string>{"10.0.0.0/8", "*.corp.example:443"}));
}

TEST(Profile, FieldsAndTruthiness) {
  core::Profile p;
  // Field falls back to the default for a missing or empty value and otherwise returns it
  // untrimmed. BoolField accepts "True" and "on" but not "TRUE" or " true", whereas IsTruthy trims
  // and ignores case, taking "TRUE" and " 1 " but not "y".
  p.Fields = {{"tun_mode", ""}, {"a", "TRUE"}, {"b", " true"}, {"c", "True"}, {"d", "on"}, {"e", "x"}};
  EXPECT_EQ(p.Field("tun_mode", "auto"), "auto");
  EXPECT_EQ(p.Field("missing", "dflt"), "dflt");
  EXPECT_EQ(p.Field("b", "z"), " true");
  EXPECT_FALSE(p.BoolField("a"));
  EXPECT_FALSE(p.BoolField("b"));
  EXPECT_TRUE(p.BoolField("c"));
  EXPECT_TRUE(p.BoolField("d"));
  EXPECT_FALSE(p.BoolField("missing"));
  EXPECT_TRUE(core::IsTruthy("TRUE"));
  EXPECT_TRUE(core::IsTruthy(" 1 "));
  EXPECT_FALSE(core::IsTruthy("y"));
}
