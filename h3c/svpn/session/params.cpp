/*
 * Helpers the supervisor uses to decide when the network configuration must change: merging a
 * pushed update over what is installed, comparing two parameter sets, and a sleep that ends early
 * with its context.
 */
#include "h3c/svpn/session/session.hpp"

namespace h3c::svpn::session {

std::optional<Params> MergeParams(const std::optional<Params>& base, const std::optional<Params>& update) {
  if (!base) return update;
  if (!update) return base;
  Params m = *base;
  const Params& u = *update;
  // Zero, empty and unset values mean the update does not carry that field, so the base keeps it:
  // an update with PrefixLen 0 over a base of 24 leaves 24.
  if (u.IP) m.IP = u.IP;
  if (u.Gateway) m.Gateway = u.Gateway;
  if (u.PrefixLen != 0) m.PrefixLen = u.PrefixLen;
  if (u.IPv6PrefixLen != 0) m.IPv6PrefixLen = u.IPv6PrefixLen;
  if (u.KeepAlive != rt::Duration::zero()) m.KeepAlive = u.KeepAlive;
  if (!u.IPv6Address.empty()) m.IPv6Address = u.IPv6Address;
  if (!u.IPv6Gateway.empty()) m.IPv6Gateway = u.IPv6Gateway;
  // A list the update carries replaces the whole list.
  auto take = [](auto& dst, const auto& src) {
    if (!src.empty()) dst = src;
  };
  take(m.Routes, u.Routes);
  take(m.ExcludeRoutes, u.ExcludeRoutes);
  take(m.DomainRoutes, u.DomainRoutes);
  take(m.DNS, u.DNS);
  take(m.WINS, u.WINS);
  take(m.IPv6Routes, u.IPv6Routes);
  take(m.IPv6ExcludeRoutes, u.IPv6ExcludeRoutes);
  take(m.IPv6DNS, u.IPv6DNS);
  return m;
}

// Plain vector equality, so the same addresses in another order count as different.
bool EqualIPs(const std::vector<rt::IP>& a, const std::vector<rt::IP>& b) { return a == b; }

bool ParamsEqual(const std::optional<Params>& a, const std::optional<Params>& b) {
  // Two absent sides are equal; one absent and one present never are.
  if (!a || !b) return !a && !b;
  const Params& x = *a;
  const Params& y = *b;
  // Restrict and IPv6Restrict are left out on purpose: they change nothing we install.
  return x.IP == y.IP && x.Gateway == y.Gateway && x.PrefixLen == y.PrefixLen && x.KeepAlive == y.KeepAlive &&
         x.IPv6Address == y.IPv6Address && x.IPv6PrefixLen == y.IPv6PrefixLen && x.IPv6Gateway == y.IPv6Gateway &&
         x.Routes == y.Routes && x.ExcludeRoutes == y.ExcludeRoutes && x.DomainRoutes == y.DomainRoutes &&
         x.IPv6Routes == y.IPv6Routes && x.IPv6ExcludeRoutes == y.IPv6ExcludeRoutes && x.IPv6DNS == y.IPv6DNS &&
         EqualIPs(x.DNS, y.DNS) && EqualIPs(x.WINS, y.WINS);
}

rt::Error SleepCtx(const rt::Context& ctx, rt::Duration d) {
  if (d <= rt::Duration::zero()) return {};
  // wait_for reports true when the context ended before d passed; only then is the context's error
  // returned.
  if (ctx.wait_for(d)) return ctx.err();
  return {};
}

}  // namespace h3c::svpn::session
