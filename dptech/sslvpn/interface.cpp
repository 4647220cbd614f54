#include "dptech/sslvpn/interface.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"

namespace dptech::sslvpn {

namespace {

std::string HostOf(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (auto p = url.find('/'); p != std::string_view::npos) url = url.substr(0, p);
  return std::string(url);
}

}  // namespace

TunChoice ResolveTun(std::string_view mode, std::string_view tun_name, bool full_tunnel) {
  if (NormalizeTunMode(mode) != "tun") return {};
  std::string name = rt::trim(tun_name);
  if (name.empty()) name = DefaultTunName;
  return {name, full_tunnel};
}

int PrefixLength(const std::array<uint8_t, 4>& mask) {
  uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | mask[3];
  int ones = 0;
  while (ones < 32 && (m & (0x80000000U >> ones))) ++ones;
  uint32_t want = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == want ? ones : 0;
}

std::optional<rt::IP> ParseGatewayIP(std::string_view base_url) {
  std::string host = HostOf(base_url);
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return rt::IP::parse(h.substr(1, close - 1));
  }
  // A bare IPv6 literal has several colons and no port; otherwise the last colon splits
  // off the port.
  if (h.find(':') != h.rfind(':')) return rt::IP::parse(h);
  if (auto p = h.rfind(':'); p != std::string_view::npos) h = h.substr(0, p);
  return rt::IP::parse(h);
}

rt::Result<DefaultRoute> ParseDefaultRoute(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.size() <= 7 || f[1] != "00000000" || f[7] != "00000000") continue;
    DefaultRoute r{f[0], std::nullopt};
    uint32_t le = 0;
    const std::string& g = f[2];
    auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), le, 16);
    if (g.size() == 8 && ec == std::errc() && end == g.data() + g.size())
      r.Gateway = rt::IP::v4({static_cast<uint8_t>(le), static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le >> 16),
                              static_cast<uint8_t>(le >> 24)});
    return r;
  }
  return rt::fail(rt::Error("no default route found in /proc/net/route"));
}

rt::Result<Teardown> ConfigureInterface(const std::string& name, const rt::IP& addr, const std::array<uint8_t, 4>& mask,
                                        std::span<const rt::Prefix> routes, const rt::Logf& logf) {
  auto local = rt::Prefix::make(rt::IP::v4(addr.as4()), PrefixLength(mask));
  if (!addr.is4() || !local) return rt::fail(rt::errorf("failed to assign IP to TUN interface: invalid address {}", addr));
  rt::logf(logf, "[+] Configuring interface {} with IP {}\n", name, local->text());

  netcfg::UndoList undo;
  if (auto err = netcfg::Run("ip", {"addr", "add", local->text(), "dev", name}))
    return rt::fail(rt::wrap(err, "failed to assign IP to TUN interface"));
  // The address brings its own subnet route; removing it leaves the tables as they were
  // even while the interface lives on.
  undo.Add("ip", {"addr", "del", local->text(), "dev", name});
  if (auto err = netcfg::Run("ip", {"link", "set", "dev", name, "mtu", std::to_string(TunnelMTU)})) {
    undo.RunBackwards();
    return rt::fail(rt::wrap(err, "failed to set MTU"));
  }
  if (auto err = netcfg::Run("ip", {"link", "set", "dev", name, "up"})) {
    undo.RunBackwards();
    return rt::fail(rt::wrap(err, "failed to bring TUN interface up"));
  }

  for (const auto& r : routes) {
    // Only IPv4 prefixes reach `ip`: the text is ours, made from the validated value.
    if (!r.is4()) continue;
    std::string dst = r.text();
    rt::logf(logf, "[+] Adding route to {} via {}\n", dst, name);
    if (auto err = netcfg::Run("ip", {"route", "add", dst, "dev", name})) {
      rt::logf(logf, "[!] Warning: failed to add route {}: {}\n", dst, err);
      continue;
    }
    undo.Add("ip", {"route", "del", dst, "dev", name});
  }
  return std::move(undo).Teardown();
}

rt::Result<Teardown> ConfigureFullTunnel(const std::string& name, const std::optional<rt::IP>& gateway,
                                         const std::string& route_table) {
  std::ifstream f(route_table);
  if (!f) return rt::fail(rt::errorf("full tunnel: open {}: cannot read the route table", route_table));
  std::stringstream text;
  text << f.rdbuf();
  auto def = ParseDefaultRoute(text.str());
  if (!def) return rt::fail(rt::wrap(def.error(), "full tunnel"));
  if (!gateway || !gateway->is4()) return rt::fail(rt::Error("full tunnel: gateway address is unknown"));

  netcfg::UndoList undo;
  std::string pin = rt::IP::v4(gateway->as4()).text() + "/32";
  netcfg::Args add{"route", "add", pin};
  if (def->Gateway) add.insert(add.end(), {"via", def->Gateway->text()});
  // The interface name comes from the kernel's own table, not from the network.
  add.insert(add.end(), {"dev", def->Interface});
  // A pin that is already there is someone else's; it keeps the path all the same.
  if (auto err = undo.AddTolerant("ip", add, {"route", "del", pin}))
    return rt::fail(rt::wrap(err, "full tunnel: add gateway bypass route {}", pin));
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (auto err = netcfg::Run("ip", {"route", "add", half, "dev", name})) {
      undo.RunBackwards();
      return rt::fail(rt::wrap(err, "add {} dev {}", half, name));
    }
    undo.Add("ip", {"route", "del", half, "dev", name});
  }
  return std::move(undo).Teardown();
}

}  // namespace dptech::sslvpn
