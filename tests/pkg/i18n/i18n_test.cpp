#include "pkg/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

namespace {

// Sets (or unsets) the locale variables for one test and puts the old values back.
class ScopedLocaleEnv {
 public:
  explicit ScopedLocaleEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    for (auto& [k, v] : vars)
      if (v) setenv(k.c_str(), v->c_str(), 1);
  }
  ~ScopedLocaleEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class LangGuard {
 public:
  LangGuard() : saved_(i18n::Lang()) {}
  ~LangGuard() { i18n::SetLang(saved_); }

 private:
  std::string saved_;
};

TEST(I18n, TableHasOneChineseTextForEveryLabel) {
  auto& table = i18n::Table();
  ASSERT_EQ(table.size(), 67u);  // the window's labels and the tray menu's two
  std::set<std::string_view> keys;
  for (auto& [en, zh] : table) {
    EXPECT_TRUE(keys.insert(en).second) << "duplicate key " << en;
    EXPECT_FALSE(zh.empty()) << en;
    // Every row but the unit name is actually translated: it carries CJK text.
    if (en != "MTU") {
      // CJK ideographs (U+4E00..U+9FFF) start with a lead byte 0xE4..0xE9 in UTF-8.
      bool cjk = std::any_of(zh.begin(), zh.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0xE4 && b <= 0xE9;
      });
      EXPECT_TRUE(cjk) << en << " -> " << zh;
    }
  }
}

TEST(I18n, TranslateFollowsTheCurrentLanguage) {
  LangGuard guard;
  struct Case {
    std::string Lang, In, Want;
  };
  const Case cases[] = {
      {"zh", "Tarn Wick", "VPN 客户端"},
      {"zh", "Provider", "协议"},
      {"zh", "System", "跟随系统"},
      {"zh", "Disconnected", "未连接"},
      {"zh", "Connecting…", "连接中…"},
      {"zh", "password is required", "请输入密码"},
      {"zh", "Routed proxy", "二级代理（分流）"},
      {"zh", "Only used in userspace (proxy) mode.", "仅在“代理模式（用户态）”下生效。"},
      {"zh", "Skip TLS verification", "跳过 TLS 证书校验"},
      {"zh", "MTU", "MTU"},
      {"zh", "quillgate path (optional)", "quillgate 路径（可选）"},
      {"zh", "Connect", "连接"},
      // Not labels: placeholders, provider names and log lines stay as they are.
      {"zh", "host:port", "host:port"},
      {"zh", "H3C iNode SSL VPN", "H3C iNode SSL VPN"},
      {"zh", "connect ", "connect "},
      {"en", "Connect", "Connect"},
      {"en", "Tarn Wick", "Tarn Wick"},
      {"fr", "Connect", "Connect"},
  };
  for (auto& c : cases) {
    i18n::SetLang(c.Lang);
    EXPECT_EQ(i18n::Translate(c.In), c.Want) << c.Lang << " " << c.In;
  }
}

TEST(I18n, LanguageOfALocaleName) {
  const std::pair<std::string, std::string> cases[] = {
      {"zh_CN.UTF-8", "zh"}, {"ZH_tw", "zh"}, {"zh", "zh"}, {"Zh_CN.GB18030", "zh"},
      {"C", "en"},           {"POSIX", "en"}, {"en_US.UTF-8", "en"}, {"", "en"}, {"de_DE", "en"},
  };
  for (auto& [locale, want] : cases) EXPECT_EQ(i18n::LangOfLocale(locale), want) << locale;
}

TEST(I18n, EnvLocaleTakesTheFirstNonEmptyVariable) {
  using Env = std::map<std::string, std::optional<std::string>>;
  const std::pair<Env, std::string> cases[] = {
      {{}, ""},
      {{{"LANG", "en_GB.UTF-8"}}, "en_GB.UTF-8"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh_CN.UTF-8"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "C"},
  };
  for (auto& [env, want] : cases) {
    ScopedLocaleEnv scoped(env);
    EXPECT_EQ(i18n::EnvLocale(), want);
  }
}

TEST(I18n, DetectFallsBackToTheEnvironment) {
  using Env = std::map<std::string, std::optional<std::string>>;
  // A Chinese locale that the machine may not have installed still counts: the library
  // query fails and the variable's name decides.
  {
    ScopedLocaleEnv scoped(Env{{"LC_ALL", "zh_CN.UTF-8"}});
    EXPECT_EQ(i18n::Detect(), "zh");
  }
  {
    ScopedLocaleEnv scoped(Env{{"LC_ALL", "C"}});
    EXPECT_EQ(i18n::Detect(), "en");
  }
  {
    ScopedLocaleEnv scoped(Env{});
    EXPECT_EQ(i18n::Detect(), "en");
  }
}

}  // namespace
