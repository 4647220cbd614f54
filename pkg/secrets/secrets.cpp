/*
 * Builds keyring entry keys from provider, gateway and account, and routes the public Get, Set and
 * Delete through the process-wide backend. Key trims and lower-cases the parts using its own UTF-8
 * decoding (RuneAt, AppendRune, LowerRune), then each call takes a copy of the shared_ptr from the
 * mutex-guarded slot and uses it under the Service name. Get also looks under LegacyKey and moves
 * what it finds to the normalised key. KeyringBackend forwards each call, with its timeout, to the
 * call table from OpenKeyring.
 */
#include "pkg/secrets/secrets.hpp"

#include <mutex>
#include <optional>

#include "pkg/secrets/lower.hpp"

namespace secrets {

const rt::Error ErrNotFound("secret not found in keyring");

rt::Error KeyringBackend::Delete(const std::string& service, const std::string& user) {
  // OpenKeyring is asked on every call, so whatever outcome it reports is passed through
  // unchanged.
  auto calls = OpenKeyring();
  if (!calls) return calls.error();
  return (*calls)->Delete(timeout_, service, user);
}

rt::Result<std::string> KeyringBackend::Get(const std::string& service, const std::string& user) {
  auto calls = OpenKeyring();
  if (!calls) return rt::fail(calls.error());
  return (*calls)->Get(timeout_, service, user);
}

rt::Error KeyringBackend::Set(const std::string& service, const std::string& user, const std::string& password) {
  auto calls = OpenKeyring();
  if (!calls) return calls.error();
  return (*calls)->Set(timeout_, service, user, password);
}

namespace {

std::mutex backend_mu;
// The default backend is made on first use, and the language makes that construction thread-safe;
// backend_mu guards only reads and swaps of the pointer.
std::shared_ptr<Backend>& BackendSlot() {
  static std::shared_ptr<Backend> b = std::make_shared<KeyringBackend>();
  return b;
}

// White space as typed text may carry it: ASCII white space, NEL, no-break spaces and the
// Unicode space separators.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at s[i] and its length; invalid UTF-8 (an overlong form, a
// surrogate, beyond U+10FFFF, cut short) reads as one byte.
std::pair<char32_t, size_t> RuneAt(std::string_view s, size_t i) {
  // An invalid sequence yields U+FFFD with length 1, so callers move on by one byte and never
  // loop.
  constexpr std::pair<char32_t, size_t> invalid{0xFFFD, 1};
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  char32_t r = 0, least = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, least = 0x10000;
  } else {
    return invalid;
  }
  // A sequence cut short by the end of the text is invalid: for "\xE2\x82" at the end, n is 3 but
  // only 2 bytes remain.
  if (s.size() - i < n) return invalid;
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, which is below the least value of 0x80 for two
  // bytes.
  if (r < least || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = RuneAt(s, b);
    if (!IsSpace(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) start--;
    auto [r, n] = RuneAt(s, start);
    if (start + n != e || !IsSpace(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = RuneAt(s, i);
    // A lone byte of 0x80 or above can only be invalid UTF-8, because a valid U+FFFD takes three
    // bytes. It is copied as it is, not replaced, so the key keeps the caller's bytes.
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // not UTF-8: kept as it is
    } else {
      AppendRune(out, LowerRune(r));
    }
    i += n;
  }
  return out;
}

// host:port split at the last colon, with an IPv6 host in brackets; nullopt when the text
// has no port or is malformed.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  // For "[::1]:443", i is 5 and ']' is at 4, giving host "::1" and port "443". For "a:b:c" the
  // host "a:b" holds a colon, so an unbracketed IPv6 address is not split. "h:" gives an empty
  // port.
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // "[h]" without a port, or more after "]"
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace

std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> b) {
  // A null argument is replaced before the lock is taken.
  if (!b) b = std::make_shared<KeyringBackend>();
  std::lock_guard lk(backend_mu);
  // The previous backend is handed to the caller rather than released here.
  std::swap(BackendSlot(), b);
  return b;
}

std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard lk(backend_mu);
  return BackendSlot();
}

std::string NormalizeProvider(std::string_view provider) { return Lower(TrimSpace(provider)); }

std::string NormalizeGateway(std::string_view gateway) {
  std::string s = TrimSpace(gateway);
  if (s.empty()) return "";
  if (auto i = s.find("://"); i != std::string::npos) s.erase(0, i + 3);
  if (auto i = s.find_first_of("/?#"); i != std::string::npos) s.resize(i);
  auto hp = SplitHostPort(s);
  // Text with no port, or malformed text, is lower-cased whole: "Example.COM" becomes
  // "example.com".
  if (!hp) return Lower(s);
  auto& [host, port] = *hp;
  // An IPv6 host loses its brackets in SplitHostPort and gets them back here, so "[::1]:443" stays
  // "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Lower(host) + ":" + port;
}

std::string Key(std::string_view provider, std::string_view gateway, std::string_view account) {
  // The account is only trimmed, not lower-cased, so accounts that differ in case keep separate
  // entries.
  return NormalizeProvider(provider) + "|" + NormalizeGateway(gateway) + "|" + TrimSpace(account);
}

std::string LegacyKey(std::string_view provider, std::string_view gateway, std::string_view account) {
  return std::string(provider) + "|" + std::string(gateway) + "|" + std::string(account);
}

std::pair<std::string, bool> Get(std::string_view provider, std::string_view gateway, std::string_view account) {
  auto b = CurrentBackend();
  auto key = Key(provider, gateway, account);
  auto r = b->Get(Service, key);
  // An empty stored password counts as absent and falls through to the legacy lookup.
  if (r && !r->empty()) return {std::move(*r), true};
  // A keyring that did not answer in time will not answer the second question either.
  if (!r && rt::is(r.error(), rt::ErrTimeout)) return {"", false};
  auto legacy = LegacyKey(provider, gateway, account);
  // When the raw input is already normalised, both keys are equal and a second lookup would repeat
  // the first.
  if (legacy == key) return {"", false};
  auto old = b->Get(Service, legacy);
  if (!old || old->empty()) return {"", false};
  // Moves the entry to the normalised key; a failure only means the move is tried again
  // next time.
  if (!b->Set(Service, key, *old)) (void)b->Delete(Service, legacy);
  return {std::move(*old), true};
}

rt::Error Set(std::string_view provider, std::string_view gateway, std::string_view account, std::string_view password) {
  return CurrentBackend()->Set(Service, Key(provider, gateway, account), std::string(password));
}

void Delete(std::string_view provider, std::string_view gateway, std::string_view account) {
  auto b = CurrentBackend();
  auto key = Key(provider, gateway, account);
  auto err = b->Delete(Service, key);
  // After a timeout the legacy delete is skipped, for the same reason Get stops early.
  if (rt::is(err, rt::ErrTimeout)) return;
  if (auto legacy = LegacyKey(provider, gateway, account); legacy != key) (void)b->Delete(Service, legacy);
}

}  // namespace secrets
