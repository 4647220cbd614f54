#pragma once
// Symmetric primitives for packet protection: AES-128 in CBC mode, HMAC-SHA1, random bytes
// from the system's cryptographic source and a comparison whose time does not depend on
// where two values differ.
#include <array>
#include <cstdint>
#include <memory>

#include "pkg/rt/stream.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace rt {

// AES-128-CBC without padding: the caller brings whole 16-byte blocks (its protocol defines
// its own padding). Keyed once; each call takes its own IV.
//
// encrypt and decrypt keep separate cipher states, so one thread may encrypt while another
// decrypts; two concurrent calls of the same direction need two objects.
class Aes128Cbc {
 public:
  static constexpr size_t KeySize = 16;
  static constexpr size_t BlockSize = 16;

  // "invalid AES key length: N bytes (expected 16)" for any other key length.
  static Result<Aes128Cbc> create(CBytes key);

  // `out` must be as long as `in`, which must be a non-empty multiple of 16 bytes; `out` may
  // be `in` itself. "invalid IV length: N bytes (expected 16)" for a bad IV.
  Result<> encrypt(CBytes iv, CBytes in, Bytes out);
  Result<> decrypt(CBytes iv, CBytes in, Bytes out);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  Aes128Cbc(CtxPtr enc, CtxPtr dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}
  Result<> run(EVP_CIPHER_CTX* ctx, int enc, CBytes iv, CBytes in, Bytes out);
  CtxPtr enc_, dec_;
};

// HMAC-SHA1 under a key fixed at creation. One thread at a time.
class HmacSha1 {
 public:
  static constexpr size_t DigestSize = 20;
  using Digest = std::array<uint8_t, DigestSize>;

  // Any key length is valid (longer keys are hashed first, as HMAC defines).
  static Result<HmacSha1> create(CBytes key);
  Result<Digest> sum(CBytes data);

 private:
  struct CtxFree {
    void operator()(EVP_MAC_CTX* c) const;
  };
  using CtxPtr = std::unique_ptr<EVP_MAC_CTX, CtxFree>;
  explicit HmacSha1(CtxPtr ctx) : ctx_(std::move(ctx)) {}
  CtxPtr ctx_;
};

// Fills `out` from the system's cryptographic random source.
Result<> random_fill(Bytes out);

// True when a and b hold the same bytes. Every byte is compared whatever the first difference,
// so the time taken tells an attacker nothing about a forged tag; lengths are not secret.
bool constant_time_equal(CBytes a, CBytes b);

}  // namespace rt
