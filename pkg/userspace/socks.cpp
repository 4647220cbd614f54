/*
 * Implements both sides of a no-authentication SOCKS5 CONNECT exchange. The server side is a
 * coroutine that reads client bytes into a shared flat_buffer in small chunks and takes fixed-size
 * fields from its front, so any bytes the client sent past its request stay in the buffer for the
 * caller. The `method_owed` flag runs through every read, so a deferred method choice is written
 * before the server blocks for more input. The client side is a blocking exchange with a fallback
 * proxy: it greets, sends the request, then reads and discards the reply's bound address.
 */
#include "pkg/userspace/socks.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/text.hpp"

namespace userspace {

const uint8_t SocksMethodNoAuth[2] = {5, 0};
const uint8_t SocksReplyOk[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const uint8_t SocksReplyRefused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};

namespace {

rt::Result<> ReadExact(rt::Stream& c, uint8_t* p, size_t n) { return rt::read_full(c, rt::Bytes(p, n)); }

}  // namespace

namespace {

// The handshake is a few dozen bytes, and an idle connection should not pin a large buffer.
constexpr size_t HandshakeChunk = 512;

// Reads from the client until `buf` holds n bytes. A client made to wait for more gets the
// method choice it is still owed first: it may be waiting for that before it goes on.
Awaitable<rt::Result<>> Need(AsyncStream& c, boost::beast::flat_buffer& buf, size_t n, bool& method_owed) {
  // Clearing the flag before the write means the choice goes out at most once, even if the write
  // fails.
  if (buf.size() < n && method_owed) {
    method_owed = false;
    if (auto w = co_await c.WriteAll(rt::CBytes(SocksMethodNoAuth, 2)); !w) co_return w;
  }
  while (buf.size() < n) {
    auto space = buf.prepare(HandshakeChunk);
    auto got = co_await c.ReadSome(rt::Bytes(static_cast<uint8_t*>(space.data()), space.size()));
    if (!got) {
      // EOF in the middle of a message becomes ErrUnexpectedEOF; EOF on an empty buffer, such as a
      // client closing before its greeting, passes through as plain EOF.
      if (rt::is(got.error(), rt::ErrEOF) && buf.size() > 0) co_return rt::fail(rt::ErrUnexpectedEOF);
      co_return rt::fail(got.error());
    }
    buf.commit(*got);
  }
  co_return rt::Result<>{};
}

// The next n bytes of the client's message.
Awaitable<rt::Result<>> Take(AsyncStream& c, boost::beast::flat_buffer& buf, uint8_t* p, size_t n, bool& method_owed) {
  if (auto r = co_await Need(c, buf, n, method_owed); !r) co_return r;
  std::memcpy(p, buf.data().data(), n);
  buf.consume(n);
  co_return rt::Result<>{};
}

}  // namespace

Awaitable<rt::Result<SocksTarget>> Socks5Handshake(AsyncStream& c, boost::beast::flat_buffer& buf, bool& method_owed) {
  // Cleared so that the reads for the greeting itself never send a choice before the greeting has
  // been checked.
  method_owed = false;
  uint8_t hdr[2];
  if (auto r = co_await Take(c, buf, hdr, 2, method_owed); !r) co_return rt::fail(r.error());
  if (hdr[0] != 5) co_return rt::fail(rt::errorf("unsupported SOCKS version {}", hdr[0]));
  uint8_t methods[255];
  // hdr[1] is at most 255, so the methods always fit; they are only consumed, never inspected, and
  // a count of 0 takes nothing.
  if (auto r = co_await Take(c, buf, methods, hdr[1], method_owed); !r) co_return rt::fail(r.error());
  // A client that sent its request along with the greeting is not waiting for the choice.
  method_owed = buf.size() > 0;
  // Nothing is buffered past the greeting, so the client is likely waiting for this reply before
  // it sends its request.
  if (!method_owed) {
    if (auto w = co_await c.WriteAll(rt::CBytes(SocksMethodNoAuth, 2)); !w) co_return rt::fail(w.error());
  }

  uint8_t req[4];
  if (auto r = co_await Take(c, buf, req, 4, method_owed); !r) co_return rt::fail(r.error());
  if (req[0] != 5) co_return rt::fail(rt::errorf("bad request version {}", req[0]));
  if (req[1] != 1) co_return rt::fail(rt::errorf("unsupported SOCKS command {}", req[1]));
  SocksTarget t;
  switch (req[3]) {
    case 1: {
      std::array<uint8_t, 4> a;
      if (auto r = co_await Take(c, buf, a.data(), a.size(), method_owed); !r) co_return rt::fail(r.error());
      t.Host = rt::IP::v4(a).text();
      break;
    }
    case 3: {
      uint8_t len = 0;
      if (auto r = co_await Take(c, buf, &len, 1, method_owed); !r) co_return rt::fail(r.error());
      // A zero length gives an empty name, because Take with n = 0 copies nothing.
      std::string name(len, '\0');
      auto* dst = reinterpret_cast<uint8_t*>(name.data());
      if (auto r = co_await Take(c, buf, dst, len, method_owed); !r) co_return rt::fail(r.error());
      t.Host = std::move(name);
      break;
    }
    case 4: {
      // A mapped address reads as plain IPv4, as an address's text form does elsewhere.
      std::array<uint8_t, 16> a;
      if (auto r = co_await Take(c, buf, a.data(), a.size(), method_owed); !r) co_return rt::fail(r.error());
      t.Host = rt::IP::v6(a).text();
      break;
    }
    default:
      co_return rt::fail(rt::errorf("bad address type {}", req[3]));
  }
  uint8_t port[2];
  if (auto r = co_await Take(c, buf, port, 2, method_owed); !r) co_return rt::fail(r.error());
  // The port is big-endian: the bytes 0x01 0xBB give 443.
  t.Port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  co_return t;
}

rt::Result<> Socks5Connect(rt::Stream& c, const std::string& host, uint16_t port) {
  const uint8_t hello[3] = {5, 1, 0};
  if (auto w = c.write(rt::CBytes(hello, 3)); !w) return rt::fail(w.error());
  uint8_t choice[2];
  if (auto r = ReadExact(c, choice, 2); !r) return rt::fail(r.error());
  if (choice[0] != 5 || choice[1] != 0)
    return rt::fail(rt::errorf("socks5 proxy rejected no-auth: [{} {}]", choice[0], choice[1]));

  // Version 5, command CONNECT, reserved byte; the address type and address follow.
  std::vector<uint8_t> req = {5, 1, 0};
  if (auto ip = rt::IP::parse(host)) {
    // Mapped addresses go as IPv4.
    req.push_back(ip->is4() ? 1 : 4);
    auto b = ip->bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    // The name's length goes in one byte, so a longer name cannot be encoded.
    if (host.size() > 255) return rt::fail(rt::Error("socks5 host too long"));
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto w = c.write(rt::CBytes(req.data(), req.size())); !w) return rt::fail(w.error());

  uint8_t rep[4];
  if (auto r = ReadExact(c, rep, 4); !r) return rt::fail(r.error());
  // rep[1] is the reply code; any nonzero code fails before the address is read.
  if (rep[1] != 0) return rt::fail(rt::errorf("socks5 CONNECT failed: code {}", rep[1]));
  size_t skip = 0;
  switch (rep[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      uint8_t len = 0;
      if (auto r = ReadExact(c, &len, 1); !r) return rt::fail(r.error());
      skip = len;
      break;
    }
    default:
      return rt::fail(rt::errorf("socks5 bad address type {}", rep[3]));
  }
  // Sized for the largest case: 255 name bytes plus 2 port bytes. An IPv4 reply reads 6 bytes
  // here, and an IPv6 reply reads 18.
  uint8_t rest[255 + 2];
  if (auto r = ReadExact(c, rest, skip + 2); !r) return rt::fail(r.error());
  return {};
}

}  // namespace userspace
