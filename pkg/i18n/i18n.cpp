/*
 * Holds the current language behind a mutex and translates labels through a hash index built from
 * Table() on first use. Detect takes the locale the C library picks for messages, falls back to
 * the environment variables, and maps a "zh" prefix to Chinese.
 */
#include "pkg/i18n/i18n.hpp"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "pkg/rt/text.hpp"

namespace i18n {

namespace {

std::mutex lang_mu;
// Holds only "en" or "zh", because SetLang maps everything else to English.
std::string current_lang{English};

const std::unordered_map<std::string_view, std::string_view>& Index() {
  // Built once, on first use. The entries are views copied from Table(), and for a duplicate
  // English key the first entry wins, since emplace does not overwrite.
  static const auto ByKey = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (auto& [en, zh] : Table()) m.emplace(en, zh);
    return m;
  }();
  return ByKey;
}

}  // namespace

std::string Lang() {
  std::lock_guard lk(lang_mu);
  return current_lang;
}

void SetLang(std::string_view lang) {
  std::lock_guard lk(lang_mu);
  current_lang = lang == Chinese ? Chinese : English;
}

std::string Translate(std::string_view english) {
  // For English, the index is never built or consulted.
  if (Lang() != Chinese) return std::string(english);
  auto it = Index().find(english);
  return std::string(it == Index().end() ? english : it->second);
}

std::string EnvLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // An empty variable is skipped, like an unset one.
    if (v && *v) return v;
  }
  return "";
}

std::string SystemLocale() {
  // A private locale object, so the process's own locale (which Qt and printf use) stays.
  locale_t loc = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return "";
  // _NL_LOCALE_NAME is a glibc extension.
  std::string name = nl_langinfo_l(_NL_LOCALE_NAME(LC_MESSAGES), loc);
  freelocale(loc);
  return name;
}

std::string LangOfLocale(std::string_view locale) {
  // "zh_CN.UTF-8" lower-cases to "zh_cn.utf-8" and gives "zh"; an empty name or "C" gives "en".
  return rt::has_prefix(rt::to_lower(locale), "zh") ? std::string(Chinese) : std::string(English);
}

std::string Detect() {
  auto locale = SystemLocale();
  if (locale.empty()) locale = EnvLocale();
  return LangOfLocale(locale);
}

}  // namespace i18n
