#pragma once
// Where a daemon's socket lives: one socket a bridge, named after the bridge (SERIAL@PATH)
// escaped as systemd escapes a unit's instance, so that the unit vmx7804d@NAME.service and the
// socket NAME.sock carry the same name; in the user's runtime folder, or in the system unit's.

#include <optional>
#include <string>
#include <string_view>

#include "usb/device.h"

namespace vmx::service {

// systemd-escape's rules for a string (not a path): ASCII letters, digits, '_' and '.' (but a
// leading one) stay, '/' becomes '-', every other byte \xNN in lower-case hexadecimal.
std::string SystemdEscape(std::string_view text);

// SystemdEscape undone; nullopt for a malformed \\xNN.
std::optional<std::string> SystemdUnescape(std::string_view escaped);

// "SERIAL@PATH" of a bridge ("@PATH" for a blank serial).
std::string BridgeSocketName(const usb::BridgeInfo& bridge);

// The folder for the default socket: $RUNTIME_DIRECTORY when systemd made one for the unit
// (RuntimeDirectory=vmx7804 gives /run/vmx7804), else $XDG_RUNTIME_DIR/vmx7804; nullopt when
// neither is set.
std::optional<std::string> DefaultSocketFolder();

// The socket's file in `folder`: the escaped name and ".sock".
std::string SocketFileIn(const std::string& folder, const usb::BridgeInfo& bridge);

// The bridge (its serial and path alone) whose name a socket's file name carries, as
// SocketFileIn makes it ("NAME.sock"); nullopt for any other file.
std::optional<usb::BridgeInfo> BridgeOfSocketFile(std::string_view file);

// "unix:PATH" as --listen takes it: the path, or nullopt for another scheme or an empty path.
std::optional<std::string> UnixListenPath(std::string_view listen);

}  // namespace vmx::service
