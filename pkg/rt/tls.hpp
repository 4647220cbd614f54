#pragma once
// TLS over a kernel TCP stream (OpenSSL): the client side the tunnels dial, the server side
// the gateway simulators and tests accept with, and in-memory self-signed certificates.
//
// A TlsStream may be used by one reader thread and one writer thread at the same time, and
// close() may be called from any thread to wake both. The SSL object is only touched under
// a lock, and the lock is never held while waiting for the socket.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/rt/net.hpp"
#include "pkg/rt/stream.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace rt {

// Protocol versions for TlsOptions (the wire values OpenSSL uses too).
inline constexpr int TLS1_0 = 0x0301;
inline constexpr int TLS1_1 = 0x0302;
inline constexpr int TLS1_2 = 0x0303;
inline constexpr int TLS1_3 = 0x0304;

struct TlsOptions {
  // Name sent as SNI and checked against the certificate (a DNS name or an IP address).
  std::string server_name;
  // Skips certificate and name verification.
  bool insecure = false;
  // Extra trust anchors in PEM, used instead of the system store when set.
  std::string ca_pem;
  // 0 keeps the library default.
  int min_version = 0;
  int max_version = 0;
  // OpenSSL cipher list for TLS 1.2 and below ("AES128-SHA:AES256-SHA"); empty = default.
  std::string cipher_list;
  // TLS 1.3 suites; empty = default.
  std::string ciphersuites;
  // Cipher suites by their wire numbers (0x002F), offered in this order instead of
  // cipher_list; those this OpenSSL lacks are left out. Suites whose cipher only OpenSSL's
  // legacy provider has (RC4, DES) load it for this connection, not for the process.
  std::vector<uint16_t> cipher_ids;
  // OpenSSL security level; -1 keeps the default. Old gateways need 0.
  int security_level = -1;
  // Bounds the handshake in addition to the context; zero = only the context.
  Duration handshake_timeout = Duration::zero();
};

// A certificate and its private key, both PEM.
struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

enum class KeyType { EC, RSA };

// A self-signed certificate valid from an hour ago for `days` days. Each entry of `sans`
// becomes an IP or DNS subject alternative name.
Result<CertKey> make_self_signed(std::string_view common_name, const std::vector<std::string>& sans,
                                 KeyType type = KeyType::EC, int days = 30);

// The server side's settings, shared by every accepted connection.
class TlsServerConfig {
 public:
  static Result<TlsServerConfig> from_pem(const CertKey& ck, const TlsOptions& opts = {});
  SSL_CTX* native() const { return ctx_.get(); }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
};

class TlsStream : public Stream {
 public:
  // Runs the client handshake on `tcp` (taking it over), bounded by ctx and by
  // opts.handshake_timeout. On failure the TCP connection is closed.
  static Result<std::unique_ptr<TlsStream>> client(const Context& ctx, std::unique_ptr<FdStream> tcp,
                                                   const TlsOptions& opts);
  // Server handshake on an accepted connection.
  static Result<std::unique_ptr<TlsStream>> server(const Context& ctx, std::unique_ptr<FdStream> tcp,
                                                   const TlsServerConfig& cfg,
                                                   Duration timeout = Duration::zero());

  ~TlsStream() override;
  Result<size_t> read(Bytes buf) override;
  // What OpenSSL holds already, and what the socket has, decrypted; never waits.
  Result<size_t> read_available(Bytes buf) override;
  Result<size_t> write(CBytes buf) override;
  using Stream::write;
  // Sends close_notify when it can do so without waiting, then shuts the socket down so
  // that blocked reads and writes in other threads return ErrClosed.
  void close() override;
  void set_read_deadline(std::optional<TimePoint> t) override;
  void set_write_deadline(std::optional<TimePoint> t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

  // Negotiated protocol ("TLSv1.3") and cipher ("TLS_AES_128_GCM_SHA256").
  std::string version() const;
  std::string cipher() const;
  int fd() const { return tcp_->fd(); }

 private:
  TlsStream(std::unique_ptr<FdStream> tcp, SSL* ssl);
  Result<> handshake(const Context& ctx, TimePoint deadline, bool is_client);
  // Waits for the socket (outside the lock); false on deadline.
  bool wait_io(short events, const std::atomic<int64_t>& dl);
  // read, or read_available when !wait.
  Result<size_t> read_impl(Bytes buf, bool wait);

  std::unique_ptr<FdStream> tcp_;
  mutable std::mutex mu_;
  SSL* ssl_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rdl_{0}, wdl_{0};
  // The reader's: a read_available ended on an empty socket, so the next waiting read
  // polls before it asks the socket again.
  bool drained_ = false;
};

// Dials host:port and runs the client handshake; the server name defaults to the host.
Result<std::unique_ptr<TlsStream>> dial_tls(const Context& ctx, std::string_view hostport, TlsOptions opts,
                                            Duration connect_timeout = Duration::zero());

}  // namespace rt
