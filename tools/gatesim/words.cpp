/*
 * Produces small texts: hex tokens from OpenSSL's random bytes, a secret comparison built on
 * CRYPTO_memcmp, user names left bare or quoted, and separator-joined lists; the functions share
 * no state.
 */
#include "tools/gatesim/words.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/rt/text.hpp"

namespace tools::gatesim {

std::string RandomToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) abort();  // no randomness: nothing safe to hand out
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Word(std::string_view s) {
  // An empty name counts as unusual, so it comes out quoted instead of vanishing from the event
  // line.
  bool plain = !s.empty();
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '@') plain = false;
  return plain ? std::string(s) : rt::quote(s);
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace tools::gatesim
