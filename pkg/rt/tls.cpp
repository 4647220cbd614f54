/*
 * TLS over an FdStream using OpenSSL: a client handshake with optional certificate checks, a
 * server handshake from a PEM certificate and key, and in-memory self-signed certificates.
 * new_context and apply_common build every SSL_CTX, and the client and server paths add trust or
 * key material on top. Each TlsStream gives its SSL object a custom socket BIO that sends with
 * MSG_NOSIGNAL, then loops SSL_connect or SSL_accept, polling the socket between tries. After
 * that, read and write call OpenSSL under mu_ and wait for the socket outside it, against atomic
 * deadlines that other threads may move. close() marks the stream closed, sends close_notify if
 * the handshake has finished, and closes the TCP stream.
 */
#include "pkg/rt/tls.hpp"

#include "pkg/rt/ip.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/rt/deadline.hpp"
#include "pkg/rt/ossl.hpp"

namespace rt {

namespace {

using detail::openssl_reason;
using BioPtr = detail::OsslPtr<BIO, BIO_free_all>;
using X509Ptr = detail::OsslPtr<X509, X509_free>;
using PkeyPtr = detail::OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using CtxPtr = detail::OsslPtr<SSL_CTX, SSL_CTX_free>;
using ExtPtr = detail::OsslPtr<X509_EXTENSION, X509_EXTENSION_free>;

// What one recv may bring in for the record layer: a few full-size records.
constexpr size_t ReadBuffer = 64 * 1024;

// Turns an optional time point into the integer form kept in rdl_ and wdl_ and read back through
// poll_ms.
int64_t ticks(std::optional<TimePoint> t) { return detail::deadline_ticks(t); }

// Every TLS error reads "tls: " followed by openssl_reason's text for `what`.
Error tls_error(std::string_view what) { return Error("tls: " + openssl_reason(what)); }

// Decides whether a name is checked as an IP address or a host name, whether SNI is sent, and
// whether a SAN is written as IP: or DNS:.
bool is_ip_literal(const std::string& s) { return IP::parse(s).has_value(); }

// Suites with RC4 or DES: OpenSSL 3 keeps RC4 and single DES in its legacy provider, and
// builds differ on where triple DES lives.
bool needs_legacy(uint16_t id) {
  static constexpr uint16_t Legacy[] = {0x0004, 0x0005, 0x0009, 0x000A};
  // A linear search of a four-entry table; any id not listed leaves the connection on the default
  // library context.
  return std::find(std::begin(Legacy), std::end(Legacy), id) != std::end(Legacy);
}

// A library context with the legacy and default providers. Made once and kept: only the
// connections that ask for legacy suites use it, the rest of the process never sees it.
OSSL_LIB_CTX* legacy_lib_ctx() {
  // The lambda runs once for the whole process and its result is never freed. If either provider
  // fails to load, it yields nullptr, and SSL_CTX_new_ex then falls back to the default library
  // context. Legacy suites are then absent and cipher_list_for leaves them out.
  static OSSL_LIB_CTX* lib = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    if (l && (!OSSL_PROVIDER_load(l, "legacy") || !OSSL_PROVIDER_load(l, "default"))) {
      OSSL_LIB_CTX_free(l);
      l = nullptr;
    }
    // Failed provider loads leave entries on this thread's OpenSSL error queue; clearing them
    // means later error reports start from an empty queue.
    ERR_clear_error();
    return l;
  }();
  return lib;
}

// The cipher list naming `ids` in their order, leaving out what this library cannot do.
Result<std::string> cipher_list_for(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
  // Every suite the library knows, whatever the security level, to look the numbers up in;
  // the context's own level is put back afterwards.
  int level = SSL_CTX_get_security_level(ctx);
  // The level is restored before `ok` is checked, so it comes back even when the call fails. The
  // full list stays on the context only until apply_common sets the chosen names.
  int ok = SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
  SSL_CTX_set_security_level(ctx, level);
  if (ok != 1) return fail(tls_error("cannot list cipher suites"));
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  std::string list;
  for (uint16_t id : ids) {
    for (int i = 0; i < sk_SSL_CIPHER_num(all); i++) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
      // The low 16 bits of the protocol id are the suite's two-byte wire number. The outer loop
      // keeps the caller's order, and the break adds at most one name per requested id. So ids {A,
      // B}, with B unknown here, give just A's name.
      if ((SSL_CIPHER_get_protocol_id(c) & 0xffff) != id) continue;
      if (!list.empty()) list += ":";
      list += SSL_CIPHER_get_name(c);
      break;
    }
  }
  // Only when every requested id is missing: it is better to fail than to fall back silently to
  // the library's default suites.
  if (list.empty()) return fail(Error("tls: none of the requested cipher suites is available"));
  return list;
}

// Settings shared by both sides.
Result<> apply_common(SSL_CTX* ctx, const TlsOptions& o) {
  // Many gateways drop TCP without close_notify; that is the end of the stream, not an attack
  // (frame layers detect truncation themselves).
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A write retried after WANT_WRITE need not pass the same buffer address as the first try.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Without read-ahead every record costs two recv calls (header, then body); tunnels carry
  // streams of small records (one per acknowledgement), so take whatever the socket holds,
  // several records at a time.
  SSL_CTX_set_read_ahead(ctx, 1);
  // 64 KiB lets one recv bring in several full-size records at once.
  SSL_CTX_set_default_read_buffer_len(ctx, ReadBuffer);
  // The level is set before the cipher lookup below, so cipher_list_for puts back this level and
  // not the library default.
  if (o.security_level >= 0) SSL_CTX_set_security_level(ctx, o.security_level);
  // Zero leaves the library's bound alone; any other value must be one OpenSSL accepts, or context
  // setup fails.
  if (o.min_version && SSL_CTX_set_min_proto_version(ctx, o.min_version) != 1)
    return fail(tls_error("cannot set minimum protocol version"));
  if (o.max_version && SSL_CTX_set_max_proto_version(ctx, o.max_version) != 1)
    return fail(tls_error("cannot set maximum protocol version"));
  // cipher_ids, when given, replace cipher_list entirely; if both are empty, the library's default
  // list stays.
  std::string ciphers = o.cipher_list;
  if (!o.cipher_ids.empty()) {
    auto list = cipher_list_for(ctx, o.cipher_ids);
    if (!list) return fail(list.error());
    ciphers = *list;
  }
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1)
    return fail(tls_error("no cipher matches " + ciphers));
  // TLS 1.3 suites have their own setting; cipher lists only cover TLS 1.2 and below.
  if (!o.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, o.ciphersuites.c_str()) != 1)
    return fail(tls_error("no cipher suite matches " + o.ciphersuites));
  return {};
}

SSL_CTX* new_context(const TlsOptions& o, const SSL_METHOD* method) {
  OSSL_LIB_CTX* lib = nullptr;
  // The legacy library context is used only if at least one requested id is in the legacy table;
  // otherwise lib stays null and OpenSSL's default context is used.
  if (std::any_of(o.cipher_ids.begin(), o.cipher_ids.end(), needs_legacy)) lib = legacy_lib_ctx();
  return SSL_CTX_new_ex(lib, nullptr, method);
}

// Every certificate in the PEM text is tried. Ones the store refuses, such as duplicates, are not
// counted, but at least one must be added.
Result<> add_trust_pem(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (;;) {
    X509Ptr c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!c) break;
    if (X509_STORE_add_cert(store, c.get()) == 1) added++;
  }
  // Reading past the last certificate always leaves an error on the queue; it is cleared so it
  // cannot be taken for a real failure.
  ERR_clear_error();
  if (added == 0) return fail(Error("tls: no certificate in trust anchors"));
  return {};
}

// wait_io takes a result of 0 as the deadline having passed; otherwise the wait is capped at 500
// ms.
int poll_ms(int64_t dl) {
  // Slices keep a deadline that another thread moves while we wait effective.
  constexpr int slice = 500;
  return detail::poll_timeout_ms(dl, slice, slice);
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that went away must give EPIPE, not
// a SIGPIPE that ends the whole program.
int sock_write(BIO* b, const char* data, int len) {
  // The descriptor was stored as an integer in the BIO's data pointer by socket_bio.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // Stale retry flags from the last call must not survive, or a hard error could be taken for a
  // retry.
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // Any other failure returns -1 with errno unchanged, and the callers read it back as `saved`.
  // EINTR counts as a retry, so OpenSSL reports a WANT condition and the caller polls again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int sock_read(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  // recv returning 0 at the peer's close sets no retry flag, so OpenSSL sees end of stream and not
  // a request to wait.
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// Nothing is buffered here, so a flush succeeds at once; every other control command reports 0.
long sock_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sock_create(BIO* b) {
  // No state needs allocating, since the descriptor lives in the data pointer; marking the BIO
  // initialised is enough for OpenSSL to use it.
  BIO_set_init(b, 1);
  return 1;
}

BIO* socket_bio(int fd) {
  // Built once and shared by every stream for the life of the process. No destroy hook is set, so
  // freeing a BIO never closes the descriptor; tcp_ keeps ownership of it.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tw socket");
    BIO_meth_set_write(meth, sock_write);
    BIO_meth_set_read(meth, sock_read);
    BIO_meth_set_ctrl(meth, sock_ctrl);
    BIO_meth_set_create(meth, sock_create);
    return meth;
  }();
  BIO* b = BIO_new(m);
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

}  // namespace

// ---- certificates ----

Result<CertKey> make_self_signed(std::string_view common_name, const std::vector<std::string>& sans, KeyType type,
                                 int days) {
  // RSA keys are 2048 bits; EC keys use the P-256 curve.
  PkeyPtr key(type == KeyType::RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) return fail(tls_error("key generation failed"));
  X509Ptr x(X509_new());
  if (!x) return fail(tls_error("out of memory"));
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Sixteen random bytes with the top bit cleared, so the DER integer serial is always positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  // The cast to long keeps the seconds from overflowing int for long lifetimes; days = 30 gives
  // 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn(common_name);
  // Length -1 makes OpenSSL measure the NUL-terminated copy in cn.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is the subject, which makes the certificate self-issued.
  X509_set_issuer_name(x.get(), name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Both issuer and subject are x, so the "hash" subject key identifier is computed from x's own
  // public key.
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const std::string& value) -> Result<> {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return fail(tls_error("bad certificate extension " + value));
    return {};
  };
  // A self-signed certificate doubles as its own trust anchor in tests.
  if (auto r = add_ext(NID_basic_constraints, "critical,CA:TRUE"); !r) return fail(r.error());
  if (auto r = add_ext(NID_subject_key_identifier, "hash"); !r) return fail(r.error());
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) {
      if (!list.empty()) list += ",";
      list += (is_ip_literal(s) ? "IP:" : "DNS:") + s;
    }
    if (auto r = add_ext(NID_subject_alt_name, list); !r) return fail(r.error());
  }
  // Signing comes last because the signature covers the extensions just added.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return fail(tls_error("signing failed"));

  auto to_pem = [](auto write) -> std::string {
    BioPtr bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    // BIO_get_mem_data returns the byte count and points data at the BIO's buffer; the string
    // copies it before bio is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  CertKey out;
  out.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); });
  out.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// The first PEM certificate is the leaf. Any further ones become its chain, and the key must match
// the leaf.
Result<TlsServerConfig> TlsServerConfig::from_pem(const CertKey& ck, const TlsOptions& opts) {
  CtxPtr ctx(new_context(opts, TLS_server_method()));
  if (!ctx) return fail(tls_error("cannot create context"));
  if (auto r = apply_common(ctx.get(), opts); !r) return fail(r.error());
  BioPtr cb(BIO_new_mem_buf(ck.cert_pem.data(), static_cast<int>(ck.cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) return fail(tls_error("bad certificate"));
  // Intermediate certificates that follow the leaf go out with it.
  for (;;) {
    X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    if (!extra) break;
    // The add0 form takes ownership, so extra is not freed here.
    SSL_CTX_add0_chain_cert(ctx.get(), extra);
  }
  // Clears the error left by reading past the last certificate.
  ERR_clear_error();
  BioPtr kb(BIO_new_mem_buf(ck.key_pem.data(), static_cast<int>(ck.key_pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return fail(tls_error("bad private key"));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail(tls_error("private key does not match the certificate"));
  TlsServerConfig c;
  // Copies of the config share one SSL_CTX. Each SSL_new takes its own reference, so accepted
  // connections can outlive the config.
  c.ctx_ = std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
  return c;
}

// ---- streams ----

TlsStream::TlsStream(std::unique_ptr<FdStream> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {
  // One BIO serves for both reading and writing, and SSL_set_bio gives it to ssl_, so SSL_free
  // releases it.
  BIO* b = socket_bio(tcp_->fd());
  SSL_set_bio(ssl_, b, b);
}

TlsStream::~TlsStream() {
  // close() comes first because it still needs ssl_ to send close_notify.
  close();
  SSL_free(ssl_);
}

Result<std::unique_ptr<TlsStream>> TlsStream::client(const Context& ctx, std::unique_ptr<FdStream> tcp,
                                                     const TlsOptions& opts) {
  // Each client gets a fresh SSL_CTX. sctx drops its reference on return, while the SSL object
  // created below holds its own.
  CtxPtr sctx(new_context(opts, TLS_client_method()));
  if (!sctx) return fail(tls_error("cannot create context"));
  if (auto r = apply_common(sctx.get(), opts); !r) return fail(r.error());
  // When ca_pem is given, the system store is not loaded, so only the given anchors are trusted.
  if (!opts.insecure) {
    if (!opts.ca_pem.empty()) {
      if (auto r = add_trust_pem(sctx.get(), opts.ca_pem); !r) return fail(r.error());
    } else if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) {
      return fail(tls_error("cannot load the system certificate store"));
    }
    // With SSL_VERIFY_PEER, a chain that fails verification stops the handshake; handshake() then
    // reports the verify result's text.
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = SSL_new(sctx.get());
  if (!ssl) return fail(tls_error("cannot create connection"));
  // From here on, any failed return destroys s. Its destructor calls close(), which closes the TCP
  // connection.
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(tcp), ssl));
  const std::string& name = opts.server_name;
  if (!name.empty()) {
    bool ip = is_ip_literal(name);
    // SNI carries host names only.
    if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!opts.insecure) {
      X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
      // An IP literal is matched against the certificate's IP addresses; a host name goes through
      // SSL_set1_host, which also sets the name used for verification.
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str()) : SSL_set1_host(ssl, name.c_str());
      if (ok != 1) return fail(tls_error("bad server name " + name));
    }
  }
  // TimePoint::max() means no bound of its own; handshake() still narrows it to the context's
  // deadline.
  TimePoint deadline = TimePoint::max();
  if (opts.handshake_timeout > Duration::zero()) deadline = Clock::now() + opts.handshake_timeout;
  if (auto r = s->handshake(ctx, deadline, true); !r) return fail(r.error());
  return s;
}

Result<std::unique_ptr<TlsStream>> TlsStream::server(const Context& ctx, std::unique_ptr<FdStream> tcp,
                                                     const TlsServerConfig& cfg, Duration timeout) {
  SSL* ssl = SSL_new(cfg.native());
  if (!ssl) return fail(tls_error("cannot create connection"));
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(tcp), ssl));
  TimePoint deadline = TimePoint::max();
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
  if (auto r = s->handshake(ctx, deadline, false); !r) return fail(r.error());
  return s;
}

Result<> TlsStream::handshake(const Context& ctx, TimePoint deadline, bool is_client) {
  // The earlier of the two deadlines applies.
  if (auto dl = ctx.deadline(); dl && *dl < deadline) deadline = *dl;
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    if (closed_) return fail(ErrClosed);
    // The error queue and errno are reset before each try so that SSL_get_error and `saved`
    // describe only this call.
    ERR_clear_error();
    errno = 0;
    int r = is_client ? SSL_connect(ssl_) : SSL_accept(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    int saved = errno;
    short ev = 0;
    if (e == SSL_ERROR_WANT_READ) {
      ev = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      ev = POLLOUT;
    } else {
      // A client's verification failure is reported with its X.509 reason before the generic
      // cases, e.g. "tls: failed to verify certificate: certificate has expired".
      if (is_client) {
        long vr = SSL_get_verify_result(ssl_);
        if (vr != X509_V_OK) {
          ERR_clear_error();
          return fail(Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(vr)));
        }
      }
      // An error on the queue means a protocol failure. Otherwise, a clean close or errno 0 means
      // the peer went away (ErrEOF), and any other errno is a system error.
      if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
        if (ERR_peek_last_error() != 0) return fail(tls_error("handshake failed"));
        if (saved == 0 || e == SSL_ERROR_ZERO_RETURN) return fail(ErrEOF);
        return fail(sys_error("read", saved));
      }
      return fail(tls_error("handshake failed"));
    }
    auto now = Clock::now();
    if (now >= deadline) return fail(ErrTimeout);
    // Rounding up turns 0.3 ms left into 1 ms, not a 0 ms poll that would spin. The poll's result
    // is ignored; the loop simply tries the handshake again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Short slices keep the context's cancellation prompt.
    pollfd p{tcp_->fd(), ev, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
  }
}

bool TlsStream::wait_io(short events, const std::atomic<int64_t>& dl) {
  // The deadline is loaded once per wait, so a deadline another thread sets is seen at the next
  // slice.
  int ms = poll_ms(dl.load());
  if (ms == 0) return false;
  pollfd p{tcp_->fd(), events, 0};
  ::poll(&p, 1, ms);
  return true;
}

Result<size_t> TlsStream::read(Bytes buf) { return read_impl(buf, true); }

Result<size_t> TlsStream::read_available(Bytes buf) { return read_impl(buf, false); }

Result<size_t> TlsStream::read_impl(Bytes buf, bool wait) {
  // A zero-length buffer returns 0 without touching OpenSSL, so it can never report EOF.
  if (buf.empty()) return size_t{0};
  // A reader that has just taken everything there was comes back for more at once; the
  // socket is still empty then, and a receive call only to learn that costs as much as
  // the wait. (What is left in the library's buffer is less than a record: it needs the
  // socket too.)
  if (wait && std::exchange(drained_, false) && !closed_ && !wait_io(POLLIN, rdl_)) return fail(ErrTimeout);
  for (;;) {
    if (closed_) return fail(ErrClosed);
    size_t n = 0;
    int r, e = 0, saved = 0;
    std::string reason;
    {
      // The lock covers only the OpenSSL call and the capture of its error code, errno and reason,
      // taken before anything else can change them.
      std::lock_guard lk(mu_);
      ERR_clear_error();
      errno = 0;
      r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r != 1) {
        e = SSL_get_error(ssl_, r);
        saved = errno;
        if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) reason = openssl_reason("");
      }
    }
    if (r == 1) return n;
    switch (e) {
      case SSL_ERROR_WANT_READ:
        // For read_available, 0 means nothing is ready now; end of stream is reported only as
        // ErrEOF.
        if (!wait) {
          drained_ = true;
          return size_t{0};
        }
        if (!wait_io(POLLIN, rdl_)) return fail(ErrTimeout);
        continue;
      // OpenSSL must send before it can read further; read_available returns 0 without marking the
      // socket drained.
      case SSL_ERROR_WANT_WRITE:
        if (!wait) return size_t{0};
        if (!wait_io(POLLOUT, rdl_)) return fail(ErrTimeout);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        // The peer's close_notify gives ErrEOF, unless this side has closed, which gives
        // ErrClosed.
        return closed_ ? fail(ErrClosed) : fail(ErrEOF);
      default:
        // A read woken by close() reports ErrClosed rather than whatever the closed socket
        // returned. Any other failure without a library reason or errno is treated as end of
        // stream.
        if (closed_) return fail(ErrClosed);
        if (!reason.empty()) return fail(Error("tls: " + reason));
        if (e == SSL_ERROR_SYSCALL && saved != 0) return fail(sys_error("read", saved));
        return fail(ErrEOF);
    }
  }
}

// Loops until all of buf is sent, adding up partial writes in done; an empty buffer returns 0
// without calling OpenSSL.
Result<size_t> TlsStream::write(CBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return fail(ErrClosed);
    size_t n = 0;
    int r, e = 0, saved = 0;
    std::string reason;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      errno = 0;
      r = SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
      if (r != 1) {
        e = SSL_get_error(ssl_, r);
        saved = errno;
        if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) reason = openssl_reason("");
      }
    }
    if (r == 1) {
      done += n;
      continue;
    }
    switch (e) {
      case SSL_ERROR_WANT_WRITE:
        if (!wait_io(POLLOUT, wdl_)) return fail(ErrTimeout);
        continue;
      // OpenSSL must read before it can write further; the wait uses the write deadline.
      case SSL_ERROR_WANT_READ:
        if (!wait_io(POLLIN, wdl_)) return fail(ErrTimeout);
        continue;
      default:
        if (closed_) return fail(ErrClosed);
        // Unlike read_impl, a saved errno takes precedence here over the library's reason.
        if (e == SSL_ERROR_SYSCALL && saved != 0) return fail(sys_error("write", saved));
        if (!reason.empty()) return fail(Error("tls: " + reason));
        return fail(ErrEOF);
    }
  }
  // On success this is always buf.size().
  return done;
}

void TlsStream::close() {
  // Only the first call does any work; later calls, including the destructor's, return at once.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    // Best effort: the alert goes out only when the socket takes it at once.
    if (SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  // The TCP stream is closed after the lock is released.
  tcp_->close();
}

// Deadlines are atomics, so another thread can move them while a read or write is waiting.
void TlsStream::set_read_deadline(std::optional<TimePoint> t) { rdl_ = ticks(t); }
void TlsStream::set_write_deadline(std::optional<TimePoint> t) { wdl_ = ticks(t); }
std::string TlsStream::local_address() const { return tcp_->local_address(); }
std::string TlsStream::remote_address() const { return tcp_->remote_address(); }

std::string TlsStream::version() const {
  // The lock is needed because the reader and writer threads may be inside OpenSSL on ssl_ at the
  // same time.
  std::lock_guard lk(mu_);
  return SSL_get_version(ssl_);
}

std::string TlsStream::cipher() const {
  std::lock_guard lk(mu_);
  const char* c = SSL_get_cipher_name(ssl_);
  // The name is null before a cipher is negotiated, and that becomes an empty string.
  return c ? c : "";
}

Result<std::unique_ptr<TlsStream>> dial_tls(const Context& ctx, std::string_view hostport, TlsOptions opts,
                                            Duration connect_timeout) {
  // The split only supplies a default server name; dial_tcp gets the original host:port text.
  auto hp = split_host_port(hostport);
  if (!hp) return fail(hp.error());
  // opts is taken by value, so filling in the server name does not change the caller's options.
  if (opts.server_name.empty()) opts.server_name = hp->first;
  auto tcp = dial_tcp(ctx, hostport, connect_timeout);
  if (!tcp) return fail(tcp.error());
  return TlsStream::client(ctx, std::move(*tcp), opts);
}

}  // namespace rt
