/*
 * Turns the text an operator types into a BridgeName, picks the listed parts it fits, and goes the
 * other way, from a part to a name or a match that tells it from its neighbours. ParseBridgeName
 * and PartsNamed serve the first direction, NameAmong and IdentityAmong the second. Both of the
 * latter ask SerialShared, so their answers hold only for the list they were given.
 */
#include "session/bridge_name.h"

#include <algorithm>

namespace vmx {

// Wants digits, one dash, then groups of digits parted by dots. "1-1.2" passes; "1.2-3" fails on a
// dot before the dash, and "1-1..2" on a separator with no digit before it.
bool LooksLikePortPath(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == text.size()) return false;
    bool digitBefore = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digitBefore) return false;
            digitBefore = false;
        } else {
            return false;
        }
    }
    // False when the text ends in a separator, as "1-1." does.
    return digitBefore;
}

BridgeName ParseBridgeName(std::string_view text) {
    BridgeName name;
    const std::size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        // "A@B@1-2" gives serial "A@B" and path "1-2". "@1-3" gives an empty serial that must
        // still match, so only a blank part at that port fits.
        name.serial = std::string(text.substr(0, at));
        name.path = std::string(text.substr(at + 1));
        name.bySerial = true;
        name.byPath = true;
    } else if (LooksLikePortPath(text)) {
        name.serial = name.path = std::string(text);
        name.serialOrPath = true;
    } else {
        name.serial = std::string(text);
        name.bySerial = true;
    }
    return name;
}

std::vector<usb::BridgeInfo> PartsNamed(const BridgeName& name,
                                        std::span<const usb::BridgeInfo> found) {
    std::vector<usb::BridgeInfo> named;
    const auto keep = [&named, found](auto&& fits) {
        std::copy_if(found.begin(), found.end(), std::back_inserter(named), fits);
    };
    if (name.serialOrPath) {
        keep([&name](const usb::BridgeInfo& b) { return b.serial == name.serial; });
        // Looked at only when no serial matched, so a part whose serial resembles a port wins over
        // the part plugged in there.
        if (named.empty()) keep([&name](const usb::BridgeInfo& b) { return b.path == name.path; });
        return named;
    }
    keep([&name](const usb::BridgeInfo& b) {
        return (!name.bySerial || b.serial == name.serial) && (!name.byPath || b.path == name.path);
    });
    return named;
}

namespace {

bool SerialShared(const usb::BridgeInfo& part, std::span<const usb::BridgeInfo> present) {
    // The path tells parts apart, so the part's own entry in the list does not count as a second
    // holder.
    return std::count_if(present.begin(), present.end(), [&part](const usb::BridgeInfo& b) {
               return b.serial == part.serial && b.path != part.path;
           }) > 0;
}

}  // namespace

std::string NameAmong(const usb::BridgeInfo& part, std::span<const usb::BridgeInfo> present) {
    if (part.serial.empty()) return "@" + part.path;
    // A serial with an '@' in it would be split there when read back as a name: with its path
    // after it, the last '@' is the one that splits.
    if (SerialShared(part, present) || part.serial.find('@') != std::string::npos) {
        return part.serial + "@" + part.path;
    }
    return part.serial;
}

usb::BridgeMatch IdentityAmong(const usb::BridgeInfo& part,
                               std::span<const usb::BridgeInfo> present) {
    usb::BridgeMatch match;
    match.vendorId = part.vendorId;
    match.productId = part.productId;
    if (part.serial.empty()) {
        match.blankSerial = true;
        match.path = part.path;
        match.description = part.description;
    } else {
        match.serial = part.serial;
        // The path is added only when needed: a part with a unique serial can then be found again
        // at another port.
        if (SerialShared(part, present)) match.path = part.path;
    }
    return match;
}

std::string PartsHere(std::span<const usb::BridgeInfo> present) {
    std::string text;
    for (const usb::BridgeInfo& part : present) {
        if (!text.empty()) text += ", ";
        const std::string name = NameAmong(part, present);
        text += name;
        // front() needs a name that is not empty: a blank part's begins with '@', and any other
        // holds its serial. A name with an '@' already carries the path, so none is added.
        if (name.front() != '@' && name.find('@') == std::string::npos) text += " at " + part.path;
    }
    return text;
}

}  // namespace vmx
