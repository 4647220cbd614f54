#pragma once
// A small client of the VONE gateway written in the test from the wire formats (not the
// program's own client), so that the simulator is checked on its own: the portal's HTTPS
// requests with their cookies, and the tunnel's 16-byte-header frames.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/tls.hpp"

namespace gatesim_test::vone {

struct Reply {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::vector<std::string> SetCookies() const;
};

// TLS options of the family's clients: the tunnel's TLS 1.0 with AES128-SHA.
rt::TlsOptions Tls10();

// One portal conversation: a kept-alive TLS connection and the cookies learned so far.
class Portal {
 public:
  explicit Portal(std::string addr, rt::TlsOptions tls = {});
  // One request; the fixed cookie text with `login_err_num` and the learned cookies go along.
  rt::Result<Reply> Do(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::string& extra_cookie = "");
  std::string Cookie(const std::string& name) const;
  int LoginErrNum = 0;

 private:
  std::string addr_;
  rt::TlsOptions tls_;
  std::unique_ptr<rt::BufferedStream> conn_;
  std::map<std::string, std::string> cookies_;
};

// The body of an application/x-www-form-urlencoded login form.
std::string LoginForm(const std::string& user, const std::string& password, const std::string& captcha);

struct Frame {
  uint32_t Type = 0;
  std::vector<uint8_t> Payload;
};
std::vector<uint8_t> EncodeFrame(uint32_t type, const std::vector<uint8_t>& payload);
// The login request: "standard" (264 bytes) or "alt" (328 bytes).
std::vector<uint8_t> LoginRequest(const std::string& session_id, bool alt, std::optional<rt::IP> client_ip = {});

struct Rule {
  rt::IP Dest, Mask;
  uint32_t Type = 0;
};
struct Params {
  bool NeverTimeout = false;
  rt::IP ClientIP, Netmask;
  std::array<rt::IP, 2> Dns;
  std::vector<Rule> Rules;
};
std::optional<Params> ParseParams(const std::vector<uint8_t>& payload);

class Tunnel {
 public:
  // TLS, the optional CONNECT preamble (its HTTP answer is skipped), the login request.
  static rt::Result<std::unique_ptr<Tunnel>> Open(const std::string& addr, const std::string& session_id, bool alt,
                                                  bool connect, rt::TlsOptions tls = Tls10());
  rt::Result<> Send(uint32_t type, const std::vector<uint8_t>& payload);
  rt::Result<> SendRaw(const std::vector<uint8_t>& bytes);
  // The next frame within the time limit.
  rt::Result<Frame> Next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next data frame's packet, skipping other frames.
  std::optional<std::vector<uint8_t>> NextPacket(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The whole login: reply frame parsed (or the error frame's code) and handshake complete sent.
  rt::Result<Params> Login();
  std::optional<uint32_t> ErrorCode;  // set when Login or Next met a type-8 frame

 private:
  std::unique_ptr<rt::BufferedStream> s_;
};

}  // namespace gatesim_test::vone
