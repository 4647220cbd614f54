/*
 * Finds the window library's entry when the window is wanted; a missing library gets a hint to use
 * --headless.
 */
#include "cmd/tarnwick/window.hpp"

#include "pkg/rt/companion.hpp"

namespace cmd::tarnwick {

rt::Result<ui::RunFunc> LoadWindow() {
  auto entry = rt::load_companion("window", ui::LibraryName, ui::EntryName);
  if (!entry) {
    if (rt::is(entry.error(), rt::ErrCompanionMissing))
      return rt::fail(rt::Error(entry.error().message() + "; use --headless", entry.error()));
    return rt::fail(entry.error());
  }
  // The looked-up symbol is read as a ui::RunFunc object, and an empty one counts as absent.
  auto run = *static_cast<const ui::RunFunc*>(*entry);
  if (!run) return rt::fail(rt::errorf("window: {} has no {}", ui::LibraryName, ui::EntryName));
  return run;
}

}  // namespace cmd::tarnwick
