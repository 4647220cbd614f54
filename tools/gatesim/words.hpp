#pragma once
// Small texts every family's gateway makes: session tokens, user names as event words, lists.
#include <string>
#include <string_view>
#include <vector>

namespace tools::gatesim {

// 32 hexadecimal digits from the system's random source: cookies and session identifiers.
std::string RandomToken();
// Compares secrets in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b);
// User names as event words: quoted only when they hold anything unusual.
std::string Word(std::string_view s);
std::string Join(const std::vector<std::string>& v, std::string_view sep);

}  // namespace tools::gatesim
