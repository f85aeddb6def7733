#pragma once
// How a client names itself to the daemon: call metadata the daemon logs and shows in the
// lease's holder as the client's own claim, beside the uid the kernel gives for its socket.

#include <string_view>

namespace vmx::service {

inline constexpr std::string_view kClaimProgram = "vmx-program";
inline constexpr std::string_view kClaimPid = "vmx-pid";
inline constexpr std::string_view kClaimHost = "vmx-host";

}  // namespace vmx::service
