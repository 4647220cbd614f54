/*
 * Turns the argument list into Options in one pass. Each argument is split into a flag and a
 * value, taken from "--flag=value" or from the next argument, and checked against the known
 * switches and valued flags. It is then stored with that flag's own range or format check.
 * Accounts collect in order, and each --password attaches to the latest --account. After the loop
 * the family, backend, accounts and DNS servers are checked as a whole, and accounts without a
 * password take GATESIM_PASSWORD; any error returns at once with a message naming the flag.
 */
#include "tools/gatesim/options.hpp"

#include <charconv>
#include <set>

#include "pkg/rt/text.hpp"
#include "tools/gatesim/family.hpp"

namespace tools::gatesim {

const char* const Usage =
    "usage: tarnwick-gatesim --family h3c|vone|dptech --account USER [--password PASS] [options]\n"
    "       tarnwick-gatesim --ctl SOCKET COMMAND [ARGS...]\n"
    "\n"
    "A local simulated VPN gateway for tests and the demo. It listens on loopback only\n"
    "(or anywhere inside a network namespace of its own) and prints \"listening ADDR\".\n"
    "\n"
    "  --family NAME        gateway family: h3c, vone or dptech\n"
    "  --listen HOST:PORT   TLS address (default 127.0.0.1:0, a free port)\n"
    "  --backend KIND       remote network: internal (in-process stack, web site and DNS,\n"
    "                       no root) or tun (kernel TUN device; inside a namespace only)\n"
    "  --account USER       an account that may log in (repeatable, each with --password)\n"
    "  --password PASS      its password (or set GATESIM_PASSWORD)\n"
    "  --events FILE        append one line per protocol event (default: standard error)\n"
    "  --control SOCKET     UNIX socket taking fault commands (see --ctl)\n"
    "  --net CIDR           tunnel network (default 198.18.0.0/24); the gateway is its first\n"
    "                       address, clients get addresses from .10 on\n"
    "  --routes LIST        routes handed to clients, comma-separated (default 198.18.0.0/15)\n"
    "  --dns LIST           DNS servers handed to clients (default: the gateway's address)\n"
    "  --host NAME=IP       an extra name for the internal name server (repeatable)\n"
    "  --keepalive SECONDS  keep-alive interval handed to clients (default 30; 0 = none)\n"
    "  --fail-message TEXT  the login result text for a wrong password\n"
    "  --sync-port N        dptech: UDP synchronisation port (default 1701)\n"
    "  --data-port N        dptech: UDP port of protected data (default 0: a free one)\n"
    "  --session-timeout S  dptech: a session without keep-alive ends after S seconds\n"
    "                       (default 120; 0 = never)\n"
    "  --share-limit N      dptech: sessions one account may hold at once (default 0: any)\n"
    "  --no-logout-url      announce no logout URL in the gateway information\n"
    "  --tun-name NAME      TUN device of the tun backend (default gsim0)\n"
    "  --mtu N              MTU of the remote network's interface (default 1500)\n"
    "  --captcha MODE       vone: on, auto (after a failed login; default) or off\n"
    "  --tls any|1.0        vone: any TLS version (default), or TLS 1.0 with AES128-SHA only\n"
    "\n"
    "Control commands: status, drop, expire, close, stall SECONDS, logout-delay SECONDS,\n"
    "update KEY=VALUE... (not vone, not dptech);\n"
    "vone also: error CODE, refuse CODE|off, captcha on|auto|off;\n"
    "dptech: drop [SECONDS], expire [page|cookie|status], refuse-logins MODE [N]\n";

namespace {

// Accepts only a string that from_chars consumes whole and that lies within lo..hi: with 0..3600,
// "30" gives 30, while "30s" fails on the end check, "" fails on the empty check, and
// "99999999999" fails with a range error.
rt::Result<int> ParseInt(const std::string& flag, const std::string& v, int lo, int hi) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi)
    return rt::fail(rt::errorf("{}: want a number from {} to {}, got {}", flag, lo, hi, rt::quote(v)));
  return n;
}

}  // namespace

rt::Result<Options> ParseOptions(const std::vector<std::string>& args, const std::string& env_password) {
  Options o;
  bool routes_set = false;
  std::vector<std::string> routes;
  // --account/--password pairs: a password belongs to the account before it.
  std::vector<std::pair<std::string, std::optional<std::string>>> accounts;
  for (size_t i = 0; i < args.size(); i++) {
    std::string flag = args[i], value;
    bool has_value = false;
    if (auto eq = flag.find('='); rt::has_prefix(flag, "--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    // Uses the inline value if there is one; otherwise it consumes the next argument by advancing
    // i, so the loop skips it. The next argument is taken even when it looks like a flag, and a
    // valued flag given last fails with "needs a value".
    auto need = [&]() -> rt::Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return rt::fail(rt::errorf("{} needs a value", flag));
      return args[++i];
    };
    static const std::set<std::string> Switches = {"-h", "--help", "--no-logout-url"};
    static const std::set<std::string> Valued = {
        "--family", "--listen", "--backend", "--account", "--password", "--events", "--control", "--net",
        "--routes", "--dns",    "--host",   "--keepalive", "--fail-message", "--tun-name", "--mtu",
        "--captcha", "--tls", "--sync-port", "--data-port", "--session-timeout", "--share-limit"};
    if (!Switches.contains(flag) && !Valued.contains(flag))
      return rt::fail(rt::errorf("unknown option {}", rt::quote(args[i])));
    std::string v;
    if (Valued.contains(flag)) {
      auto r = need();
      if (!r) return rt::fail(r.error());
      v = *r;
    } else if (has_value) {
      return rt::fail(rt::errorf("{} takes no value", flag));
    }

    if (flag == "-h" || flag == "--help") {
      o.Help = true;
    } else if (flag == "--family") {
      o.Family = v;
    } else if (flag == "--listen") {
      o.Listen = v;
    } else if (flag == "--backend") {
      o.Backend = v;
    } else if (flag == "--account") {
      if (v.empty()) return rt::fail(rt::Error("--account: empty user name"));
      accounts.emplace_back(v, std::nullopt);
    } else if (flag == "--password") {
      // Fails when no account comes before the password, or when the latest account already has
      // one: "--account a --password x --password y" fails on the second password.
      if (accounts.empty() || accounts.back().second) return rt::fail(rt::Error("--password must follow its --account"));
      accounts.back().second = v;
    } else if (flag == "--events") {
      o.EventsPath = v;
    } else if (flag == "--control") {
      o.ControlPath = v;
    } else if (flag == "--net") {
      auto n = ParseNet4(v);
      if (!n) return rt::fail(rt::errorf("--net: not a network address with prefix: {}", rt::quote(v)));
      if (n->bits() < 8 || n->bits() > 28) return rt::fail(rt::errorf("--net: prefix must be 8..28, got {}", n->bits()));
      o.Net = *n;
    } else if (flag == "--routes") {
      routes_set = true;
      for (auto& r : rt::split_any(v, ", ")) {
        if (!ParseNet4(r)) return rt::fail(rt::errorf("--routes: not a network address with prefix: {}", rt::quote(r)));
        routes.push_back(r);
      }
    } else if (flag == "--dns") {
      for (auto& d : rt::split_any(v, ", ")) {
        auto ip = rt::IP::parse4(d);
        if (!ip) return rt::fail(rt::errorf("--dns: not an IPv4 address: {}", rt::quote(d)));
        o.Dns.push_back(*ip);
      }
    } else if (flag == "--host") {
      auto eq = v.find('=');
      auto ip = eq == std::string::npos ? std::nullopt : rt::IP::parse4(v.substr(eq + 1));
      if (!ip || eq == 0) return rt::fail(rt::errorf("--host: want NAME=IPv4, got {}", rt::quote(v)));
      auto name = rt::to_lower(v.substr(0, eq));
      while (!name.empty() && name.back() == '.') name.pop_back();
      o.Hosts.emplace_back(name, *ip);
    } else if (flag == "--keepalive") {
      auto n = ParseInt(flag, v, 0, 3600);
      if (!n) return rt::fail(n.error());
      o.Keepalive = *n;
    } else if (flag == "--fail-message") {
      o.FailMessage = v;
    } else if (flag == "--sync-port" || flag == "--data-port") {
      // The sync port must be 1..65535, while the data port may be 0, meaning a free port.
      auto n = ParseInt(flag, v, flag == "--sync-port" ? 1 : 0, 65535);
      if (!n) return rt::fail(n.error());
      (flag == "--sync-port" ? o.SyncPort : o.DataPort) = *n;
    } else if (flag == "--session-timeout") {
      auto n = ParseInt(flag, v, 0, 86400);
      if (!n) return rt::fail(n.error());
      o.SessionTimeout = *n;
    } else if (flag == "--share-limit") {
      auto n = ParseInt(flag, v, 0, 1000);
      if (!n) return rt::fail(n.error());
      o.ShareLimit = *n;
    } else if (flag == "--no-logout-url") {
      o.LogoutUrl = false;
    } else if (flag == "--tun-name") {
      o.TunName = v;
    } else if (flag == "--mtu") {
      auto n = ParseInt(flag, v, 576, 65535);
      if (!n) return rt::fail(n.error());
      o.Mtu = *n;
    } else if (flag == "--captcha") {
      if (v != "on" && v != "auto" && v != "off") return rt::fail(rt::errorf("--captcha: want on, auto or off, got {}", rt::quote(v)));
      o.Captcha = v;
    } else if (flag == "--tls") {
      if (v != "any" && v != "1.0") return rt::fail(rt::errorf("--tls: want any or 1.0, got {}", rt::quote(v)));
      o.TlsMode = v;
    } else {
      return rt::fail(rt::errorf("unknown option {}", rt::quote(args[i])));
    }
  }
  // Returns before any whole-option check, so "--help" alone works without --family or --account.
  if (o.Help) return o;
  if (routes_set) o.Routes = routes;

  bool known = false;
  // The family must match a Name in Families() exactly; the default "h3c" is checked here too.
  for (auto& f : Families()) known = known || o.Family == f.Name;
  if (!known) {
    // A known alias gets a pointer to the family that simulates it instead of the generic list.
    if (o.Family == "topsec") return rt::fail(rt::Error("--family: topsec gateways are simulated by --family vone"));
    return rt::fail(rt::errorf("--family: unknown family {} (want {})", rt::quote(o.Family), FamilyChoices()));
  }
  if (o.Backend != "internal" && o.Backend != "tun")
    return rt::fail(rt::errorf("--backend: want internal or tun, got {}", rt::quote(o.Backend)));
  if (accounts.empty()) return rt::fail(rt::Error("--account is required (with --password or GATESIM_PASSWORD)"));
  // Gives each account without a password the environment password. With GATESIM_PASSWORD=y,
  // "--account a --password x --account b" yields a:x and b:y; with an empty variable, b fails.
  for (auto& [user, pass] : accounts) {
    if (!pass) {
      if (env_password.empty()) return rt::fail(rt::errorf("--account {}: no --password and GATESIM_PASSWORD is empty", user));
      pass = env_password;
    }
    o.Accounts.push_back(Account{user, *pass});
  }
  for (auto& d : o.Dns)
    if (!d.as4_uint()) return rt::fail(rt::Error("--dns: 0.0.0.0 is not a server"));
  return o;
}

}  // namespace tools::gatesim
