#pragma once
// Programs that talk to the emulated FT2232 need umockdev's preload library loaded before
// anything else; these helpers start the program (or a child) with it.

#include <string>

namespace vmx::emu {

// The preload library this build was configured with.
const char* PreloadLibrary();

// Sets LD_PRELOAD (the preload library first) and the ASan option that tolerates it in the
// environment of this process; children started afterwards inherit both.
void AddPreloadToEnvironment();

// When the preload library is not loaded yet, runs this program again with it (the call does
// not return then). Returns false, with the reason in `error`, if that cannot be done.
bool ReexecWithPreload(char** argv, std::string& error);

}  // namespace vmx::emu
