/*
 * Client side of the vone gateway protocol for tests: Portal sends HTTP/1.1 requests over one kept
 * TLS connection, carrying fixed cookies plus those the server set earlier, and Tunnel opens a
 * separate TLS stream of frames with 16-byte headers. Tunnel::Open writes an optional CONNECT
 * preamble and a login frame in one write; Login must come next, reading the reply frame, parsing
 * its parameters and answering with a type 7 frame. Next reads frames, skips the HTTP answer to
 * the preamble and records the code of type 8 frames, and NextPacket keeps only type 15 frames.
 */
#include "vone_client.hpp"

#include <charconv>

#include <fmt/format.h>

#include "pkg/rt/text.hpp"

namespace gatesim_test::vone {

namespace {

// Big-endian 32-bit read, e.g. bytes 0,0,1,2 give 258; Put32 writes the same order.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Reply addresses come last octet first.
rt::IP AddrAt(const uint8_t* p) { return rt::IP::v4({p[3], p[2], p[1], p[0]}); }

// Strips any trailing CR and LF, so header lines and the blank line ending the head compare
// without them.
std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Form-urlencodes a value: letters, digits and -_.~ stay, space becomes '+', every other byte
// becomes %XX in upper-case hex; "pa ss&<word" becomes "pa+ss%26%3Cword".
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(char(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// Every header named Set-Cookie in any letter case, in the order received.
std::vector<std::string> Reply::SetCookies() const {
  std::vector<std::string> out;
  for (auto& [k, v] : Headers)
    if (rt::equal_fold(k, "Set-Cookie")) out.push_back(v);
  return out;
}

// Pins both the lowest and highest TLS version to 1.0, offers only AES128-SHA and lowers the
// security level to 0; certificates are not checked.
rt::TlsOptions Tls10() {
  rt::TlsOptions o;
  o.insecure = true;
  o.min_version = rt::TLS1_0;
  o.max_version = rt::TLS1_0;
  o.cipher_list = "AES128-SHA";
  o.security_level = 0;
  return o;
}

// Certificate checks are turned off whatever options are passed in.
Portal::Portal(std::string addr, rt::TlsOptions tls) : addr_(std::move(addr)), tls_(std::move(tls)) {
  tls_.insecure = true;
}

rt::Result<Reply> Portal::Do(const std::string& method, const std::string& target, const std::string& body,
                             const std::string& extra_cookie) {
  // The connection is dialled on first use and kept for later calls, so every request shares one
  // TLS stream.
  if (!conn_) {
    auto c = rt::dial_tls(rt::Context::background(), addr_, tls_, std::chrono::seconds(5));
    if (!c) return rt::fail(c.error());
    conn_ = std::make_unique<rt::BufferedStream>(std::move(*c));
  }
  // Cookie header: the fixed portal cookies with the current LoginErrNum, then `extra_cookie`,
  // then every cookie stored from earlier Set-Cookie headers.
  std::string cookie = fmt::format(
      "topsecsvuilanguage=chinese;login_err_num={};topsecsvportalstyle=style1;topsecsvportalname=default", LoginErrNum);
  if (!extra_cookie.empty()) cookie += "; " + extra_cookie;
  for (auto& [k, v] : cookies_) cookie += fmt::format("; {}={}", k, v);
  // Content-Length is always sent, 0 for an empty body.
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Cookie: {}\r\nContent-Length: {}\r\n\r\n{}",
      method, target, addr_, cookie, body.size(), body);
  conn_->set_deadline(rt::Clock::now() + std::chrono::seconds(10));
  if (auto w = conn_->write(std::string_view(req)); !w) return rt::fail(w.error());
  auto status = conn_->read_line(8192);
  if (!status) return rt::fail(status.error());
  Reply r;
  // The status code is the second space-separated word of the status line, e.g. 302 from "HTTP/1.1
  // 302 Found".
  auto words = rt::split_any(*status, " ");
  if (words.size() < 2) return rt::fail(rt::errorf("bad status line {}", rt::quote(*status)));
  r.Status = std::stoi(words[1]);
  size_t length = 0;
  // Header lines are read up to the empty line; a line without ':' fails the call, and the last
  // Content-Length seen sets how many body bytes are read, 0 when none is sent.
  for (;;) {
    auto l = conn_->read_line(8192);
    if (!l) return rt::fail(l.error());
    auto h = Chomp(*l);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string::npos) return rt::fail(rt::errorf("bad header {}", rt::quote(h)));
    r.Headers.emplace_back(rt::trim(h.substr(0, colon)), rt::trim(h.substr(colon + 1)));
    if (rt::equal_fold(r.Headers.back().first, "Content-Length")) length = std::stoul(r.Headers.back().second);
  }
  r.Body.resize(length);
  if (auto b = rt::read_full(*conn_, rt::Bytes(reinterpret_cast<uint8_t*>(r.Body.data()), length)); !b)
    return rt::fail(b.error());
  // The deadline is cleared only after a whole reply has been read.
  conn_->set_deadline(std::nullopt);
  // Each Set-Cookie contributes its name=value before the first ';', replacing any earlier value
  // of that name; one without '=' is ignored.
  for (auto& sc : r.SetCookies()) {
    auto pair = sc.substr(0, sc.find(';'));
    auto eq = pair.find('=');
    if (eq != std::string::npos) cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return r;
}

std::string Portal::Cookie(const std::string& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? "" : it->second;
}

// Fields in the order Gid (only when a captcha is given), P, U, each value escaped.
std::string LoginForm(const std::string& user, const std::string& password, const std::string& captcha) {
  std::string out;
  if (!captcha.empty()) out += "Gid=" + Escape(captcha) + "&";
  return out + "P=" + Escape(password) + "&U=" + Escape(user);
}

// Four big-endian words: zero, type, payload length, zero, then the payload; a 264-byte payload
// gets the length word 0,0,1,8.
std::vector<uint8_t> EncodeFrame(uint32_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  Put32(out, 0);
  Put32(out, type);
  Put32(out, uint32_t(payload.size()));
  Put32(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> LoginRequest(const std::string& session_id, bool alt, std::optional<rt::IP> client_ip) {
  std::vector<uint8_t> p(alt ? 328 : 264, 0);
  p[3] = alt ? 4 : 3;
  if (client_ip) {
    auto b = client_ip->as4();
    std::copy(b.begin(), b.end(), p.begin() + 4);
  }
  size_t at = alt ? 72 : 8;
  std::copy_n(session_id.begin(), std::min<size_t>(session_id.size(), 256), p.begin() + at);
  return p;
}

// Needs at least 56 bytes: a word at 12 sets NeverTimeout when it is 1, client address, netmask
// and two DNS servers fill 16..31 last octet first, and the word at 48 gives the byte size of the
// rules starting at 56. Each rule takes 44 bytes with fields at 20, 24 and 28, so 88 means two
// rules and needs 56 + 88 = 144 bytes; bytes beyond a multiple of 44 are ignored.
std::optional<Params> ParseParams(const std::vector<uint8_t>& p) {
  if (p.size() < 56) return std::nullopt;
  Params out;
  out.NeverTimeout = Get32(&p[12]) == 1;
  out.ClientIP = AddrAt(&p[16]);
  out.Netmask = AddrAt(&p[20]);
  out.Dns = {AddrAt(&p[24]), AddrAt(&p[28])};
  uint32_t acl_bytes = Get32(&p[48]);
  size_t n = acl_bytes / 44;
  if (p.size() < 56 + n * 44) return std::nullopt;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* r = &p[56 + i * 44];
    out.Rules.push_back(Rule{AddrAt(r + 20), AddrAt(r + 24), Get32(r + 28)});
  }
  return out;
}

// The CONNECT preamble, when asked for, goes out in the same write as the login frame (type 3), so
// the gateway gets both back to back; Next later skips the HTTP answer to it. No client address is
// passed to LoginRequest here.
rt::Result<std::unique_ptr<Tunnel>> Tunnel::Open(const std::string& addr, const std::string& session_id, bool alt,
                                                 bool connect, rt::TlsOptions tls) {
  auto c = rt::dial_tls(rt::Context::background(), addr, tls, std::chrono::seconds(5));
  if (!c) return rt::fail(c.error());
  std::unique_ptr<Tunnel> t(new Tunnel());
  t->s_ = std::make_unique<rt::BufferedStream>(std::move(*c));
  std::vector<uint8_t> out;
  if (connect) {
    std::string_view pre =
        "CONNECT 127.0.0.1:4430 HTTP/1.1\r\nhost:127.0.0.1\r\nUser-Agent: VONE-NA\r\nProxy-Connection: Keep-Alive\r\n\r\n";
    out.assign(pre.begin(), pre.end());
  }
  auto login = EncodeFrame(3, LoginRequest(session_id, alt));
  out.insert(out.end(), login.begin(), login.end());
  if (auto w = t->SendRaw(out); !w) return rt::fail(w.error());
  return t;
}

rt::Result<> Tunnel::Send(uint32_t type, const std::vector<uint8_t>& payload) { return SendRaw(EncodeFrame(type, payload)); }

rt::Result<> Tunnel::SendRaw(const std::vector<uint8_t>& bytes) {
  if (auto w = s_->write(rt::CBytes(bytes)); !w) return rt::fail(w.error());
  return {};
}

// One deadline covers the whole call, skipped HTTP heads included, and stays set on the stream
// afterwards.
rt::Result<Frame> Tunnel::Next(std::chrono::milliseconds limit) {
  s_->set_read_deadline(rt::Clock::now() + limit);
  for (;;) {
    uint8_t h[16];
    if (auto r = rt::read_full(*s_, rt::Bytes(h, 16)); !r) return rt::fail(r.error());
    // The HTTP head is then read byte by byte up to its blank line, failing past 65536 bytes, and
    // reading starts over with the next 16 bytes.
    if (std::string_view(reinterpret_cast<char*>(h), 5) == "HTTP/") {
      // The answer to the CONNECT preamble: skip its head.
      std::string head(reinterpret_cast<char*>(h), 16);
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 65536) return rt::fail(rt::Error("endless HTTP head"));
        uint8_t b;
        if (auto r = rt::read_full(*s_, rt::Bytes(&b, 1)); !r) return rt::fail(r.error());
        head.push_back(char(b));
      }
      continue;
    }
    // Word 1 is the type and word 2 the payload length; lengths above 0xfff1 are refused before
    // any payload is read.
    Frame f{Get32(h + 4), std::vector<uint8_t>(Get32(h + 8))};
    if (f.Payload.size() > 0xfff1) return rt::fail(rt::errorf("implausible length {}", f.Payload.size()));
    // An empty payload needs no read, so only a failed read of a non-empty one is an error.
    if (auto r = rt::read_full(*s_, rt::Bytes(f.Payload)); !f.Payload.empty() && !r) return rt::fail(r.error());
    // A type 8 frame stores its first big-endian word in ErrorCode, or 0 when its payload is
    // shorter than 4 bytes; Login reports that code.
    if (f.Type == 8) ErrorCode = f.Payload.size() >= 4 ? Get32(f.Payload.data()) : 0;
    return f;
  }
}

// Frames other than type 15 are dropped; each Next gets only the time left, so the wait stays
// within `limit`, and any read error or timeout gives nullopt.
std::optional<std::vector<uint8_t>> Tunnel::NextPacket(std::chrono::milliseconds limit) {
  auto end = rt::Clock::now() + limit;
  while (rt::Clock::now() < end) {
    auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - rt::Clock::now()));
    if (!f) return std::nullopt;
    if (f->Type == 15) return f->Payload;
  }
  return std::nullopt;
}

// Must follow Open: the first frame must be the type 4 reply and its parameters must parse, while
// a type 8 frame becomes an error with its code. After a good reply an 8-byte zero frame of type 7
// is sent before the parameters are returned.
rt::Result<Params> Tunnel::Login() {
  auto f = Next();
  if (!f) return rt::fail(f.error());
  if (f->Type == 8) return rt::fail(rt::errorf("error frame, code {}", *ErrorCode));
  if (f->Type != 4) return rt::fail(rt::errorf("frame type {} instead of the reply", f->Type));
  auto p = ParseParams(f->Payload);
  if (!p) return rt::fail(rt::Error("reply does not parse"));
  if (auto w = Send(7, std::vector<uint8_t>(8, 0)); !w) return rt::fail(w.error());
  return *p;
}

}  // namespace gatesim_test::vone
