#include <memory>

#include "pkg/netcfg/netcfg.hpp"

namespace netcfg {

void UndoList::Add(std::string program, Args args) {
  steps_.push_back([program = std::move(program), args = std::move(args)] { (void)Run(program, args); });
}

void UndoList::Add(std::function<void()> undo) {
  if (undo) steps_.push_back(std::move(undo));
}

rt::Error UndoList::AddTolerant(const std::string& program, const Args& args, Args undo) {
  if (auto err = Run(program, args)) return IsExistsErr(err) ? rt::Error() : err;
  Add(program, std::move(undo));
  return {};
}

void UndoList::AddBypassRoute(const std::string& dest, const Path& prev) {
  Args args{"route", "add", dest};
  if (!prev.Via.empty()) args.insert(args.end(), {"via", prev.Via});
  if (!prev.Dev.empty()) args.insert(args.end(), {"dev", prev.Dev});
  if (!Run("ip", args)) Add("ip", {"route", "del", dest});
}

void UndoList::RunBackwards() const {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
}

std::function<void()> UndoList::Teardown() && {
  auto steps = std::make_shared<UndoList>(std::move(*this));
  return [steps] { steps->RunBackwards(); };
}

}  // namespace netcfg
