#pragma once
// The H3C SSL VPN family as the application sees it.
#include <memory>
#include <string>

#include "pkg/core/core.hpp"
#include "pkg/providers/base/runner.hpp"

namespace h3c::provider {

namespace base = ::providers::base;

using LocalProxies = base::LocalProxies;

class Provider : public core::Provider {
 public:
  Provider() = default;
  explicit Provider(LocalProxies proxies) : proxies_(std::move(proxies)) {}

  core::Capabilities Capabilities() const override;
  // Returns at once; the connection proceeds in the session's own task. Dropping the
  // returned session disconnects it and returns at once, like Disconnect: the observer
  // hears "disconnected" once the logout is done.
  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context& ctx, const core::ConnectRequest& req,
                                                     std::shared_ptr<core::Observer> ob) override;
  core::Profile DefaultProfile() const override;
  bool Experimental() const override { return false; }
  std::vector<core::FieldSpec> Fields() const override;
  std::string ID() const override { return "h3c"; }
  std::string Name() const override { return "H3C iNode SSL VPN"; }

 private:
  LocalProxies proxies_;
};

std::shared_ptr<core::Provider> New();

using base::AtoiOrZero;

}  // namespace h3c::provider
