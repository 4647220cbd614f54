#include "dptech/sslvpn/interface.hpp"

#include <string>
#include <vector>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/netcfg/setup.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/tun/mode.hpp"

namespace dptech::sslvpn {

TunChoice ResolveTun(std::string_view mode, std::string_view tun_name, bool full_tunnel) {
  // Only "tun" asks for an interface here: "auto" with a name stays in userspace mode.
  auto c = tun::ChooseMode(mode, tun_name, DefaultTunName, "linux", tun::AutoRule::Userspace);
  if (!c.UseTun) return {};
  return {std::move(c.Name), full_tunnel};
}

int PrefixLength(const std::array<uint8_t, 4>& mask) { return netcfg::MaskBits(rt::IP::v4(mask)).value_or(0); }

rt::Result<Teardown> ConfigureInterface(const std::string& name, const rt::IP& addr, const std::array<uint8_t, 4>& mask,
                                        std::span<const rt::Prefix> routes, const rt::Logf& logf) {
  auto local = rt::Prefix::make(rt::IP::v4(addr.as4()), PrefixLength(mask));
  if (!addr.is4() || !local) return rt::fail(rt::errorf("failed to assign IP to TUN interface: invalid address {}", addr));
  rt::logf(logf, "[+] Configuring interface {} with IP {}\n", name, local->text());

  netcfg::UndoList undo;
  auto fail = [&](const rt::Error& err, std::string_view what) {
    undo.RunBackwards();
    return rt::fail(rt::wrap(err, "{}", what));
  };
  // The address brings its own subnet route; removing it leaves the tables as they were
  // even while the interface lives on.
  auto address = netcfg::AddAddress(name, *local);
  if (!address) return fail(address.error(), "failed to assign IP to TUN interface");
  undo.Add(std::move(*address));
  if (auto err = netcfg::SetMtu(name, TunnelMTU)) return fail(err, "failed to set MTU");
  if (auto err = netcfg::BringUp(name)) return fail(err, "failed to bring TUN interface up");

  // Only IPv4 prefixes reach `ip`: the texts are ours, made from the validated values.
  std::vector<std::string> texts;
  for (const auto& r : routes)
    if (r.is4()) texts.push_back(r.text());
  netcfg::RouteLog log{
      .Adding = [&](const std::string& dst) { rt::logf(logf, "[+] Adding route to {} via {}\n", dst, name); },
      .Skipped = [&](const std::string& dst, const rt::Error& err) {
        rt::logf(logf, "[!] Warning: failed to add route {}: {}\n", dst, err);
      },
  };
  // Under the split policy a refused route is only reported, so this step never fails.
  auto added = netcfg::AddRoutes(name, texts, SplitPolicy, log);
  if (!added) return fail(added.error(), "add routes");
  undo.Add(std::move(*added));
  return std::move(undo).Teardown();
}

rt::Result<Teardown> ConfigureFullTunnel(const std::string& name, const std::optional<rt::IP>& gateway) {
  if (!gateway || !gateway->is4()) return rt::fail(rt::Error("full tunnel: gateway address is unknown"));
  std::string pin = rt::IP::v4(gateway->as4()).text() + "/32";
  // The pin goes on the path the kernel takes to the gateway now; one already there is
  // someone else's, and keeps the path all the same.
  auto bypass = netcfg::AddBypassRoutes(gateway, {}, FullTunnelPolicy);
  if (!bypass) return rt::fail(rt::wrap(bypass.error(), "full tunnel: add gateway bypass route {}", pin));
  netcfg::UndoList undo;
  undo.Add(std::move(*bypass));
  for (const auto& half : netcfg::FullTunnelRoutes) {
    auto added = netcfg::AddRoutes(name, {half}, FullTunnelPolicy);
    if (!added) {
      undo.RunBackwards();
      return rt::fail(rt::wrap(added.error(), "add {} dev {}", half, name));
    }
    undo.Add(std::move(*added));
  }
  return std::move(undo).Teardown();
}

}  // namespace dptech::sslvpn
