#include "dptech/sslvpn/legacy_config.hpp"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <pugixml.hpp>

#include "dptech/sslvpn/interface.hpp"
#include "pkg/rt/text.hpp"

namespace dptech::sslvpn {

rt::Prefix RouteEntry::Net() const { return *rt::Prefix::make(IP, PrefixLength(Mask)); }

namespace {

// The gateway writes GBK; its declaration, when there is one, sits inside our wrapper.
const RE2& DeclarationRE() {
  static const RE2 Pattern(R"(((?i)<\?xml\s[^>]*?\?>))", RE2::Latin1);
  return Pattern;
}
const RE2& EncodingRE() {
  static const RE2 Pattern(R"((?i)\bencoding\s*=\s*["']([^"']*)["'])", RE2::Latin1);
  return Pattern;
}

// The document as UTF-8 with its declarations taken out.
rt::Result<std::string> Normalize(std::string_view body) {
  std::string text(body);
  std::string declared;
  std::string decl;
  if (RE2::PartialMatch(text, DeclarationRE(), &decl)) RE2::PartialMatch(decl, EncodingRE(), &declared);
  declared = rt::to_lower(rt::trim(declared));
  bool gb = declared == "gbk" || declared == "gb2312" || declared == "gb18030";
  if (gb || (declared.empty() && !rt::valid_utf8(text))) {
    auto utf8 = rt::decode_gb18030(text);
    if (!utf8) {
      // Undeclared bytes that are neither UTF-8 nor GB18030 stay as they are.
      if (gb) return rt::fail(rt::wrap(utf8.error(), "declared encoding {}", rt::quote(declared)));
    } else {
      text = std::move(*utf8);
    }
  }
  RE2::GlobalReplace(&text, DeclarationRE(), "");
  return text;
}

template <class T>
rt::Result<T> Number(const pugi::xml_node& n, const char* attr) {
  std::string_view v = n.attribute(attr).value();
  if (v.empty()) return T{0};
  std::string_view digits = v;
  if (digits.front() == '+') digits.remove_prefix(1);
  T out{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return rt::fail(rt::errorf("{}: {}: invalid number {}", n.name(), attr, rt::quote(v)));
  return out;
}

// net and mask are 64-bit numbers whose low 32 bits hold the address, most significant
// byte first.
rt::Result<std::array<uint8_t, 4>> Quad(const pugi::xml_node& n, const char* attr) {
  auto v = Number<int64_t>(n, attr);
  if (!v) return rt::fail(v.error());
  auto u = static_cast<uint32_t>(static_cast<uint64_t>(*v));
  return std::array<uint8_t, 4>{static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
                                static_cast<uint8_t>(u)};
}

bool Contiguous(const std::array<uint8_t, 4>& m) { return PrefixLength(m) > 0 || m == std::array<uint8_t, 4>{}; }

rt::Result<std::array<uint8_t, 4>> Mask(const pugi::xml_node& n) {
  auto m = Quad(n, "mask");
  if (!m) return m;
  if (!Contiguous(*m))
    return rt::fail(rt::errorf("{}: mask {} is not contiguous", n.name(), rt::IP::v4(*m).text()));
  return m;
}

rt::Result<uint16_t> Port(const pugi::xml_node& n, const char* attr) {
  auto v = Number<int64_t>(n, attr);
  if (!v) return rt::fail(v.error());
  if (*v < 0 || *v > 65535) return rt::fail(rt::errorf("{}: {}: port {} out of range", n.name(), attr, *v));
  return static_cast<uint16_t>(*v);
}

// The keys are the attribute texts' bytes as they stand, not hex-decoded.
rt::Result<SAEntry> ParseSA(const pugi::xml_node& n, bool inbound) {
  SAEntry sa;
  auto spi = Number<uint32_t>(n, "spi");
  if (!spi) return rt::fail(spi.error());
  sa.SPI = *spi;
  std::string_view enc = n.attribute("encKey").value(), auth = n.attribute("authKey").value();
  sa.AESKey.assign(enc.begin(), enc.end());
  sa.HMACKey.assign(auth.begin(), auth.end());
  if (sa.AESKey.size() != 16)
    return rt::fail(rt::errorf("{}: encKey is {} bytes (expected 16)", n.name(), sa.AESKey.size()));
  auto sport = Port(n, "sport");
  if (!sport) return rt::fail(sport.error());
  auto dport = Port(n, "dport");
  if (!dport) return rt::fail(dport.error());
  // The gateway writes both from its own side: our inbound SA's source port is its remote end.
  sa.LocalPort = inbound ? *dport : *sport;
  sa.RemotePort = inbound ? *sport : *dport;
  return sa;
}

}  // namespace

rt::Result<LegacyConfig> ParseLegacyConfig(std::string_view body) {
  auto text = Normalize(body);
  if (!text) return rt::fail(text.error());
  std::string doc_text = "<root>" + *text + "</root>";
  pugi::xml_document doc;
  auto res = doc.load_buffer(doc_text.data(), doc_text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) {
    auto at = res.offset > 6 ? res.offset - 6 : 0;
    return rt::fail(rt::errorf("XML syntax error at offset {}: {}", at, res.description()));
  }
  // A body that closes the wrapper itself would leave its elements outside the document.
  auto root = doc.first_child();
  if (std::string_view(root.name()) != "root" || root.next_sibling())
    return rt::fail(rt::Error("XML syntax error: elements outside the document"));
  LegacyConfig cfg;
  auto tun = root.child("TUN_INFO");
  if (!tun) return rt::fail(rt::Error("no TUN_INFO element"));
  auto addr = Quad(tun, "net");
  if (!addr) return rt::fail(addr.error());
  auto mask = Mask(tun);
  if (!mask) return rt::fail(mask.error());
  cfg.AssignedIP = rt::IP::v4(*addr);
  cfg.SubnetMask = *mask;
  if (cfg.AssignedIP.is_unspecified()) return rt::fail(rt::Error("TUN_INFO: no address"));

  for (auto [name, inbound, sa] : {std::tuple{"SA_OUT", false, &cfg.OutboundSA}, std::tuple{"SA_IN", true, &cfg.InboundSA}}) {
    auto n = root.child(name);
    if (!n) return rt::fail(rt::errorf("no {} element", name));
    auto parsed = ParseSA(n, inbound);
    if (!parsed) return rt::fail(parsed.error());
    *sa = std::move(*parsed);
  }

  for (auto n : root.children("IP_RES")) {
    auto net = Quad(n, "net");
    if (!net) return rt::fail(net.error());
    auto m = Mask(n);
    if (!m) return rt::fail(m.error());
    RouteEntry r;
    r.Mask = *m;
    // A network written with host bits set still names that network.
    r.IP = rt::Prefix::make(rt::IP::v4(*net), PrefixLength(*m))->masked().addr();
    cfg.Routes.push_back(r);
  }
  return cfg;
}

}  // namespace dptech::sslvpn
