/*
 * Gets umockdev's library into a process through the environment: the loader reads LD_PRELOAD only
 * at program start, so a process running without it sets the variables and executes itself again.
 */
#include "emu/preload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emu/emulated_bus.h"

namespace vmx::emu {

const char* PreloadLibrary() {
    return VMX_UMOCKDEV_PRELOAD;
}

void AddPreloadToEnvironment() {
    std::string preload = PreloadLibrary();
    if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing) {
        // A list that already names the library is kept as it is, so a call after the re-exec adds
        // no duplicate.
        if (std::strstr(existing, "libumockdev-preload") != nullptr) {
            preload = existing;
        } else {
            preload += ':';
            preload += existing;
        }
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // AddressSanitizer wants its runtime first in the library list; the preload comes first.
    std::string asan = "verify_asan_link_order=0";
    // Ours goes last because a later setting of the same flag wins.
    if (const char* existing = std::getenv("ASAN_OPTIONS"); existing && *existing) {
        asan = std::string(existing) + ":" + asan;
    }
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

bool ReexecWithPreload(char** argv, std::string& error) {
    if (PreloadActive()) return true;
    // The marker survives execv, so a failed load stops here instead of restarting forever.
    if (std::getenv("VMX_EMU_REEXEC") != nullptr) {
        error = std::string("the preload library ") + PreloadLibrary() + " did not load";
        return false;
    }
    AddPreloadToEnvironment();
    setenv("VMX_EMU_REEXEC", "1", 1);  // a second start without the library is an error
    execv("/proc/self/exe", argv);
    error = std::string("cannot start again with the preload library: ") + std::strerror(errno);
    return false;
}

}  // namespace vmx::emu
