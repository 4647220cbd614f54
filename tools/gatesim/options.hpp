#pragma once
// The simulator's command line.
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/error.hpp"
#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

struct Account {
  std::string User, Password;
};

struct Options {
  std::string Family = "h3c";
  std::string Listen = "127.0.0.1:0";
  std::string Backend = "internal";
  std::vector<Account> Accounts;
  std::string EventsPath;   // empty: standard error
  std::string ControlPath;  // empty: no control socket
  rt::Prefix Net = *rt::Prefix::make(rt::IP::v4(0xC6120000u), 24);  // 198.18.0.0/24
  std::vector<std::string> Routes{"198.18.0.0/15"};
  std::vector<rt::IP> Dns;  // empty: the gateway's own address
  int Keepalive = 30;    // seconds; 0 leaves KEEPALIVETIME out
  std::string FailMessage;  // empty: the family's own text
  // dptech: UDP ports on the listen host (synchronisation; protected data, 0 = a free one),
  // how long a session lives without a keep-alive (0: for ever), and how many sessions one
  // account may hold at once (0: any number).
  int SyncPort = 1701;
  int DataPort = 0;
  int SessionTimeout = 120;
  int ShareLimit = 0;
  bool LogoutUrl = true;
  std::string TunName = "gsim0";
  int Mtu = 1500;
  std::vector<std::pair<std::string, rt::IP>> Hosts;  // extra names for the name server
  std::string Captcha = "auto";  // vone: when a login needs the captcha (on, auto, off)
  std::string TlsMode = "any";   // vone: "1.0" accepts nothing but TLS 1.0 with AES128-SHA
  bool Help = false;

  // The gateway's address inside the tunnel network: its first host.
  rt::IP GetGateway() const { return NetHost(Net, 1); }
  std::vector<rt::IP> DnsServers() const { return Dns.empty() ? std::vector<rt::IP>{GetGateway()} : Dns; }
};

// `env_password` is the value of GATESIM_PASSWORD (may be empty): it stands in for a
// missing --password, so that a password need not appear on the command line.
rt::Result<Options> ParseOptions(const std::vector<std::string>& args, const std::string& env_password);

extern const char* const Usage;

}  // namespace tools::gatesim
