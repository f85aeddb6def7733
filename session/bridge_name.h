#pragma once
// How a bridge is named (--device, the caption, `list`, the JSON lines, Python) and how the
// session knows it again: a serial, a port path, or both as SERIAL@PATH (split at the last
// '@', since a serial may hold one); "@PATH" names a part with a blank serial.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usb/device.h"

namespace vmx {

// "1-1.2", "3-4": the sysfs name of a USB port.
bool LooksLikePortPath(std::string_view text);

// What --device said.
struct BridgeName {
    std::string serial;
    std::string path;
    bool bySerial = false;  // the serial must match (an empty one: a blank part)
    bool byPath = false;    // the path must match
    // A bare name that looks like a port path: a part whose serial it is, else the part there.
    bool serialOrPath = false;
};
BridgeName ParseBridgeName(std::string_view text);

// The parts of `found` that `name` names: for a bare name that looks like a port path, the
// parts with that serial if any, else the part at that path.
std::vector<usb::BridgeInfo> PartsNamed(const BridgeName& name,
                                        std::span<const usb::BridgeInfo> found);

// The shortest name that says which part among `present`: its serial when no other part there
// carries it, SERIAL@PATH when one does (or when the serial holds an '@'), @PATH for a blank
// part. ParseBridgeName of it names that part alone.
std::string NameAmong(const usb::BridgeInfo& part, std::span<const usb::BridgeInfo> present);

// What identifies `part` among `present`, for finding exactly it again after a re-plug: the
// serial when unique, the serial and the path when not, the path with the ids and product
// string for a blank part (whose blank serial must stay blank).
usb::BridgeMatch IdentityAmong(const usb::BridgeInfo& part,
                               std::span<const usb::BridgeInfo> present);

// "VMX00001 at 1-1, VMX00002@1-2, @1-3": the parts present, for a message about one that is not.
std::string PartsHere(std::span<const usb::BridgeInfo> present);

}  // namespace vmx
