#pragma once
// The H3C iNode SSL VPN family as the application sees it.
#include <memory>

#include "pkg/core/core.hpp"

namespace providers::h3c {

class Provider : public core::Provider {
 public:
  core::Capabilities Capabilities() const override;
  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context& ctx, const core::ConnectRequest& req,
                                                     std::shared_ptr<core::Observer> ob) override;
  core::Profile DefaultProfile() const override;
  bool Experimental() const override { return false; }
  std::vector<core::FieldSpec> Fields() const override;
  std::string ID() const override { return "h3c"; }
  std::string Name() const override { return "H3C iNode SSL VPN"; }
};

std::shared_ptr<core::Provider> New();

}  // namespace providers::h3c
