/*
 * Keeps each undo as a closure and runs them newest first; Teardown moves the list into shared
 * ownership, so the returned function can be copied and called repeatedly.
 */
#include <memory>

#include "pkg/netcfg/netcfg.hpp"

namespace netcfg {

void UndoList::Add(std::string program, Args args) {
  steps_.push_back([program = std::move(program), args = std::move(args)] { (void)Run(program, args); });
}

void UndoList::Add(std::function<void()> undo) {
  // Empty functions are dropped, so a step that added nothing leaves no entry.
  if (undo) steps_.push_back(std::move(undo));
}

void UndoList::RunBackwards() const {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
}

std::function<void()> UndoList::Teardown() && {
  auto steps = std::make_shared<UndoList>(std::move(*this));
  return [steps] { steps->RunBackwards(); };
}

}  // namespace netcfg
