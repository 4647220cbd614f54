/*
 * Wraps OpenSSL's EVP cipher, MAC and random interfaces. Every failure goes through crypto_error,
 * which takes the newest queued OpenSSL error and empties the queue. Aes128Cbc keys one encrypt
 * context and one decrypt context at creation, and run then sets only the IV before each
 * whole-block pass. HmacSha1 holds a MAC context keyed once, and each sum restarts it under that
 * key.
 */
#include "pkg/rt/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "pkg/rt/ossl.hpp"

namespace rt {

namespace detail {

// The newest error is read and then the whole queue is cleared, so an old error never shows up
// against a later failure. When the queue is empty, the fallback text is used. When no reason text
// is known for the code, the full code is formatted into buf instead.
std::string openssl_reason(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* r = ERR_reason_error_string(e);
  if (r) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace detail

namespace {

Error crypto_error(std::string_view what) { return errorf("{}: {}", what, detail::openssl_reason("failed")); }

}  // namespace

void Aes128Cbc::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

Result<Aes128Cbc> Aes128Cbc::create(CBytes key) {
  if (key.size() != KeySize) return fail(errorf("invalid AES key length: {} bytes (expected {})", key.size(), KeySize));
  CtxPtr enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec) return fail(crypto_error("aes-128-cbc: new context"));
  // The key schedule is computed once here; each call then only sets its IV.
  if (EVP_CipherInit_ex(enc.get(), EVP_aes_128_cbc(), nullptr, key.data(), nullptr, 1) != 1 ||
      EVP_CipherInit_ex(dec.get(), EVP_aes_128_cbc(), nullptr, key.data(), nullptr, 0) != 1)
    return fail(crypto_error("aes-128-cbc: set key"));
  // With padding off, Final adds no block and fails on a partial block, so run checks the lengths
  // first.
  EVP_CIPHER_CTX_set_padding(enc.get(), 0);
  EVP_CIPHER_CTX_set_padding(dec.get(), 0);
  return Aes128Cbc(std::move(enc), std::move(dec));
}

Result<> Aes128Cbc::run(EVP_CIPHER_CTX* ctx, int enc, CBytes iv, CBytes in, Bytes out) {
  if (iv.size() != BlockSize) return fail(errorf("invalid IV length: {} bytes (expected {})", iv.size(), BlockSize));
  if (in.empty() || in.size() % BlockSize != 0)
    return fail(errorf("aes-128-cbc: input length {} is not a positive multiple of {}", in.size(), BlockSize));
  if (out.size() != in.size()) return fail(errorf("aes-128-cbc: output length {} differs from input length {}", out.size(), in.size()));
  // EVP_CipherUpdate takes an int length.
  if (in.size() > INT_MAX) return fail(errorf("aes-128-cbc: input of {} bytes is too long", in.size()));
  // Null cipher and key keep the schedule from create; only the IV and the direction are set.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), enc) != 1) return fail(crypto_error("aes-128-cbc: set IV"));
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + n, &tail) != 1)
    return fail(crypto_error(enc ? "aes-128-cbc: encrypt" : "aes-128-cbc: decrypt"));
  // With no padding the two counts add up to the input length, for example 32 from Update and 0
  // from Final.
  if (static_cast<size_t>(n + tail) != in.size()) return fail(Error("aes-128-cbc: short output"));
  return {};
}

Result<> Aes128Cbc::encrypt(CBytes iv, CBytes in, Bytes out) { return run(enc_.get(), 1, iv, in, out); }
Result<> Aes128Cbc::decrypt(CBytes iv, CBytes in, Bytes out) { return run(dec_.get(), 0, iv, in, out); }

void HmacSha1::CtxFree::operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }

Result<HmacSha1> HmacSha1::create(CBytes key) {
  detail::OsslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return fail(crypto_error("hmac-sha1: fetch"));
  CtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return fail(crypto_error("hmac-sha1: new context"));
  // The parameter constructor takes a non-const char*. A size of 0 makes OpenSSL measure the
  // string itself.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // A zero-length key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t NoKey = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &NoKey : key.data(), key.size(), params) != 1)
    return fail(crypto_error("hmac-sha1: set key"));
  return HmacSha1(std::move(ctx));
}

Result<HmacSha1::Digest> HmacSha1::sum(CBytes data) {
  Digest d{};
  size_t n = 0;
  // A null key restarts the computation under the key given at creation.
  if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx_.get(), d.data(), &n, d.size()) != 1)
    return fail(crypto_error("hmac-sha1"));
  // SHA-1 yields exactly 20 bytes, so any other count is treated as an error.
  if (n != d.size()) return fail(Error("hmac-sha1: short digest"));
  return d;
}

Result<> random_fill(Bytes out) {
  // RAND_bytes takes an int count; large requests go in pieces.
  while (!out.empty()) {
    // Each call takes at most 1 MiB, which fits in an int. For example, 2.5 MiB is filled as 1, 1
    // and 0.5 MiB.
    size_t n = std::min<size_t>(out.size(), 1 << 20);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail(crypto_error("random source"));
    out = out.subspan(n);
  }
  return {};
}

bool constant_time_equal(CBytes a, CBytes b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without passing their possibly null data pointers to CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rt
