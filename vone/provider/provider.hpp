#pragma once
// The TopSec VONE family as the application sees it.
#include <functional>
#include <memory>
#include <string>

#include "pkg/core/core.hpp"
#include "pkg/providers/base/runner.hpp"
#include "vone/client/client.hpp"

namespace vone::provider {

namespace base = ::providers::base;

using LocalProxies = base::LocalProxies;

class Provider : public core::Provider {
 public:
  // `deps` reach the gateway: the portal client and the tunnel transport.
  explicit Provider(::vone::client::Deps deps, LocalProxies proxies = {}) : deps_(std::move(deps)), proxies_(std::move(proxies)) {}

  core::Capabilities Capabilities() const override;
  // Returns at once; the supervisor runs in the session's own task. Captcha questions go
  // to the observer and hold that task until answered.
  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context& ctx, const core::ConnectRequest& req,
                                                     std::shared_ptr<core::Observer> ob) override;
  core::Profile DefaultProfile() const override;
  bool Experimental() const override { return false; }
  std::vector<core::FieldSpec> Fields() const override;
  std::string ID() const override { return "vone"; }
  std::string Name() const override { return "TopSec VONE"; }

 private:
  ::vone::client::Deps deps_;
  LocalProxies proxies_;
};

// The prefix length the userspace engine gets for a netmask: its leading one bits, or 32
// when there is no usable mask.
int EnginePrefixLen(const rt::IP& netmask);

// The provider over a real gateway's portal and tunnel.
std::shared_ptr<core::Provider> New();

}  // namespace vone::provider
