#pragma once
// The window's two languages: the current one, the English-to-Chinese table every label
// goes through, and the user's language when the preference is "system".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace i18n {

inline constexpr std::string_view English = "en";
inline constexpr std::string_view Chinese = "zh";

// The current language, "en" at start. The window sets it on its own thread.
std::string Lang();
// Anything but "zh" means English.
void SetLang(std::string_view lang);

// The text to show for an English label: the Chinese text when the language is "zh" and the
// label is in the table, else the label itself (log lines, placeholders, provider names).
std::string Translate(std::string_view english);

// "zh" when the user's locale is a Chinese one, else "en".
std::string Detect();
// The decision of Detect for one locale name (empty: none known).
std::string LangOfLocale(std::string_view locale);
// The first non-empty of LC_ALL, LC_MESSAGES and LANG; empty when none is set.
std::string EnvLocale();
// The locale the C library picks for messages from the environment; empty when it cannot
// (for example a locale that is not installed).
std::string SystemLocale();

// The whole table, English key to Chinese text, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& Table();

}  // namespace i18n
