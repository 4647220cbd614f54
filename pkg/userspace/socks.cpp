#include "pkg/userspace/socks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include "pkg/rt/text.hpp"

namespace userspace {

const uint8_t kSocksReplyOK[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const uint8_t kSocksReplyRefused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};

namespace {

rt::Result<> read_exact(rt::Stream& c, uint8_t* p, size_t n) { return rt::read_full(c, rt::Bytes(p, n)); }

// IPv4-mapped IPv6 addresses read as plain IPv4, as an address's text form does elsewhere.
std::string ip6_text(const uint8_t* a) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::equal(a, a + 12, mapped))
    inet_ntop(AF_INET, a + 12, text, sizeof text);
  else
    inet_ntop(AF_INET6, a, text, sizeof text);
  return text;
}

}  // namespace

rt::Result<socksTarget> socks5Handshake(rt::Stream& c) {
  uint8_t hdr[2];
  if (auto r = read_exact(c, hdr, 2); !r) return rt::fail(r.error());
  if (hdr[0] != 5) return rt::fail(rt::errorf("unsupported SOCKS version {}", hdr[0]));
  uint8_t methods[255];
  if (auto r = read_exact(c, methods, hdr[1]); !r) return rt::fail(r.error());
  const uint8_t noauth[2] = {5, 0};
  if (auto w = c.write(rt::CBytes(noauth, 2)); !w) return rt::fail(w.error());

  uint8_t req[4];
  if (auto r = read_exact(c, req, 4); !r) return rt::fail(r.error());
  if (req[0] != 5) return rt::fail(rt::errorf("bad request version {}", req[0]));
  if (req[1] != 1) return rt::fail(rt::errorf("unsupported SOCKS command {}", req[1]));
  socksTarget t;
  switch (req[3]) {
    case 1: {
      uint8_t a[4];
      if (auto r = read_exact(c, a, 4); !r) return rt::fail(r.error());
      t.host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
      break;
    }
    case 3: {
      uint8_t len = 0;
      if (auto r = read_exact(c, &len, 1); !r) return rt::fail(r.error());
      std::string name(len, '\0');
      if (auto r = read_exact(c, reinterpret_cast<uint8_t*>(name.data()), len); !r) return rt::fail(r.error());
      t.host = std::move(name);
      break;
    }
    case 4: {
      uint8_t a[16];
      if (auto r = read_exact(c, a, 16); !r) return rt::fail(r.error());
      t.host = ip6_text(a);
      break;
    }
    default:
      return rt::fail(rt::errorf("bad address type {}", req[3]));
  }
  uint8_t port[2];
  if (auto r = read_exact(c, port, 2); !r) return rt::fail(r.error());
  t.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return t;
}

rt::Result<> socks5Connect(rt::Stream& c, const std::string& host, uint16_t port) {
  const uint8_t hello[3] = {5, 1, 0};
  if (auto w = c.write(rt::CBytes(hello, 3)); !w) return rt::fail(w.error());
  uint8_t choice[2];
  if (auto r = read_exact(c, choice, 2); !r) return rt::fail(r.error());
  if (choice[0] != 5 || choice[1] != 0)
    return rt::fail(rt::errorf("socks5 proxy rejected no-auth: [{} {}]", choice[0], choice[1]));

  std::vector<uint8_t> req = {5, 1, 0};
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(1);
    auto p = reinterpret_cast<const uint8_t*>(&a4);
    req.insert(req.end(), p, p + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto p = reinterpret_cast<const uint8_t*>(&a6);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(p, p + 12, mapped)) {
      req.push_back(1);
      req.insert(req.end(), p + 12, p + 16);
    } else {
      req.push_back(4);
      req.insert(req.end(), p, p + 16);
    }
  } else {
    if (host.size() > 255) return rt::fail(rt::Error("socks5 host too long"));
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto w = c.write(rt::CBytes(req.data(), req.size())); !w) return rt::fail(w.error());

  uint8_t rep[4];
  if (auto r = read_exact(c, rep, 4); !r) return rt::fail(r.error());
  if (rep[1] != 0) return rt::fail(rt::errorf("socks5 CONNECT failed: code {}", rep[1]));
  size_t skip = 0;
  switch (rep[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      uint8_t len = 0;
      if (auto r = read_exact(c, &len, 1); !r) return rt::fail(r.error());
      skip = len;
      break;
    }
    default:
      return rt::fail(rt::errorf("socks5 bad address type {}", rep[3]));
  }
  uint8_t rest[255 + 2];
  if (auto r = read_exact(c, rest, skip + 2); !r) return rt::fail(r.error());
  return {};
}

}  // namespace userspace
