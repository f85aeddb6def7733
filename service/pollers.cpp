/*
 * The overwrite flag 0 lets a GRPC_POLL_STRATEGY already set win.
 */
#include "service/pollers.h"

#include <cstdlib>
#include <mutex>

namespace vmx::service {

void PreferOwnPollers() {
    static std::once_flag once;
    std::call_once(once, [] { setenv("GRPC_POLL_STRATEGY", "poll", 0); });
}

}  // namespace vmx::service
