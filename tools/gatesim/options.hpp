#pragma once
// The simulator's command line.
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/error.hpp"
#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

struct Account {
  std::string user, password;
};

struct Options {
  std::string family = "h3c";
  std::string listen = "127.0.0.1:0";
  std::string backend = "internal";
  std::vector<Account> accounts;
  std::string events_path;   // empty: standard error
  std::string control_path;  // empty: no control socket
  rt::Prefix net = *rt::Prefix::make(rt::IP::v4(0xC6120000u), 24);  // 198.18.0.0/24
  std::vector<std::string> routes{"198.18.0.0/15"};
  std::vector<rt::IP> dns;  // empty: the gateway's own address
  int keepalive = 30;    // seconds; 0 leaves KEEPALIVETIME out
  std::string fail_message = "Invalid username or password";
  bool logout_url = true;
  std::string tun_name = "gsim0";
  int mtu = 1500;
  std::vector<std::pair<std::string, rt::IP>> hosts;  // extra names for the name server
  bool help = false;

  // The gateway's address inside the tunnel network: its first host.
  rt::IP gateway() const { return NetHost(net, 1); }
  std::vector<rt::IP> dns_servers() const { return dns.empty() ? std::vector<rt::IP>{gateway()} : dns; }
};

// `env_password` is the value of GATESIM_PASSWORD (may be empty): it stands in for a
// missing --password, so that a password need not appear on the command line.
rt::Result<Options> parse_options(const std::vector<std::string>& args, const std::string& env_password);

extern const char* const kUsage;

}  // namespace tools::gatesim
