// What the program looks up after loading the window library; everything else the window
// shares with the program (records, store, keyring, runtime) the program itself exports.
#include "pkg/ui/ui.hpp"

extern "C" [[gnu::visibility("default")]] const ui::RunFunc TarnwickWindowRun = &ui::Run;
