#pragma once
// The H3C iNode SSL VPN family as the application sees it.
#include <memory>
#include <string>

#include "pkg/core/core.hpp"

namespace providers::h3c {

// Where the userspace engine's local proxies listen. Users point their applications at the
// defaults; tests that run side by side pick free ports ("127.0.0.1:0") instead.
struct LocalProxies {
  std::string SOCKS = "127.0.0.1:1080";
  std::string HTTP = "127.0.0.1:8080";
};

class Provider : public core::Provider {
 public:
  Provider() = default;
  explicit Provider(LocalProxies proxies) : proxies_(std::move(proxies)) {}

  core::Capabilities Capabilities() const override;
  // Returns at once; the connection proceeds in the session's own task. Dropping the
  // returned session disconnects it and waits for its task to finish (logout included),
  // except when it is dropped from inside one of its own observer calls.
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

// Go-style decimal: optional sign, digits only; anything else (or out of range) reads as 0.
int atoiOrZero(const std::string& s);

}  // namespace providers::h3c
