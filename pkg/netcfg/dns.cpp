#include "pkg/netcfg/netcfg.hpp"
#include "pkg/netcfg/setup.hpp"

namespace netcfg {

namespace {

Teardown ByResolvectl(const std::string& dev, const std::vector<std::string>& servers,
                      const std::vector<std::string>& domains) {
  // Failures do not matter, and there is nothing to undo: the settings belong to the
  // interface and vanish with it.
  for (auto [verb, list] : {std::pair{"dns", &servers}, std::pair{"domain", &domains}}) {
    if (list->empty()) continue;
    Args args{verb, dev};
    args.insert(args.end(), list->begin(), list->end());
    (void)Run("resolvectl", args);
  }
  return {};
}

Teardown ByResolvconf(const std::string& record, const std::vector<std::string>& servers) {
  std::string input;
  for (auto& s : servers) input += "nameserver " + s + "\n";
  if (RunInput("resolvconf", {"-a", record}, input)) return {};
  return [record] { (void)Run("resolvconf", {"-d", record}); };
}

}  // namespace

Teardown SetDns(const std::string& dev, const std::vector<std::string>& servers,
                const std::vector<std::string>& domains, const Policy& policy) {
  if (servers.empty() && domains.empty()) return {};
  for (Resolver r : policy.Resolvers) {
    switch (r) {
      case Resolver::Resolvectl:
        if (LookPath("resolvectl")) return ByResolvectl(dev, servers, domains);
        break;
      case Resolver::Resolvconf:
        // A record holds servers only; routing domains have no place in it.
        if (LookPath("resolvconf") && !servers.empty()) return ByResolvconf(dev + policy.ResolvconfRecordSuffix, servers);
        break;
    }
  }
  return {};
}

}  // namespace netcfg
