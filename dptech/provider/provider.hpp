#pragma once
// The DPTech SSL VPN family as the application sees it: the profile becomes a per-profile
// INI file and a connection manager, whose connect task is the session's task and whose
// state changes become the session's as they happen.
#include <memory>
#include <string>

#include "dptech/client/manager.hpp"
#include "pkg/core/core.hpp"
#include "pkg/providers/base/runner.hpp"

namespace dptech::provider {

namespace base = ::providers::base;

using LocalProxies = base::LocalProxies;

class Provider : public core::Provider {
 public:
  Provider() = default;
  // deps replaces the manager's gateway and waits (tests); unset members stay real.
  explicit Provider(LocalProxies proxies, ::dptech::client::Deps deps = {})
      : proxies_(std::move(proxies)), deps_(std::move(deps)) {}

  core::Capabilities Capabilities() const override;
  // Returns at once; the connection proceeds in the session's own task. Dropping the
  // returned session disconnects it and returns at once, like Disconnect.
  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context& ctx, const core::ConnectRequest& req,
                                                     std::shared_ptr<core::Observer> ob) override;
  core::Profile DefaultProfile() const override;
  bool Experimental() const override { return false; }
  std::vector<core::FieldSpec> Fields() const override;
  std::string ID() const override { return "dptech"; }
  std::string Name() const override { return "DPTech SSL VPN"; }

 private:
  LocalProxies proxies_;
  ::dptech::client::Deps deps_;
};

std::shared_ptr<core::Provider> New();

// The profile's INI file name: its ID, or "<host>-<account>" without one, every character
// other than ASCII letters, digits, "-", "_" and "." replaced by "_" (so no path can
// leave the profiles directory), "profile" when nothing is left, then ".ini".
std::string ConfigFileName(const core::Profile& p, const std::string& host);

}  // namespace dptech::provider
