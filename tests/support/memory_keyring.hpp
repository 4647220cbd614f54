#pragma once
// A keyring in memory that records what was asked and can be told to fail. Safe to use from
// several threads (the window asks it from its own task at start); the fields are read by
// tests once the code under test is quiet.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/secrets/secrets.hpp"

namespace testsupport {

struct MemoryKeyring : secrets::Backend {
  std::map<std::string, std::string> Items;  // "service/user" -> password
  std::vector<std::string> Calls;
  rt::Error FailSet, FailGet, FailDelete;
  std::mutex Mu;

  rt::Error Delete(const std::string& service, const std::string& user) override {
    std::lock_guard lk(Mu);
    Calls.push_back("delete " + user);
    if (FailDelete) return FailDelete;
    if (!Items.erase(service + "/" + user)) return secrets::ErrNotFound;
    return {};
  }
  rt::Result<std::string> Get(const std::string& service, const std::string& user) override {
    std::lock_guard lk(Mu);
    Calls.push_back("get " + user);
    if (FailGet) return rt::fail(FailGet);
    auto it = Items.find(service + "/" + user);
    if (it == Items.end()) return rt::fail(secrets::ErrNotFound);
    return it->second;
  }
  rt::Error Set(const std::string& service, const std::string& user, const std::string& password) override {
    std::lock_guard lk(Mu);
    Calls.push_back("set " + user);
    if (FailSet) return FailSet;
    Items[service + "/" + user] = password;
    return {};
  }
};

}  // namespace testsupport
