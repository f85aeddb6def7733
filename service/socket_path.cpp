/*
 * Turns a USB bridge into the name of its socket file and back, and finds the folder and listen
 * path that go with it. SocketFileIn joins serial and path with '@', escapes the result and adds
 * ".sock"; BridgeOfSocketFile runs the same steps backwards. The escaping must stay reversible,
 * because a file name is all that the way back has to go on. Parsing failures come back as
 * nullopt, without an error text.
 */
#include "service/socket_path.h"

#include <cstdio>
#include <cstdlib>

namespace vmx::service {

std::string SystemdEscape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that a byte such as 0xC3 prints as \xc3 and is not sign-extended to a
        // longer number.
        const auto c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == '/') {
            // A literal '-' is not in the plain set and becomes \x2d, which leaves a bare '-' free
            // to mean '/'.
            out += '-';
        } else {
            // Four characters, as in \x40 for '@', and the terminating zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::optional<std::string> SystemdUnescape(std::string_view escaped) {
    const auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '-') {
            text += '/';
        } else if (c == '\\') {
            // The length is tested first, so the three characters after the backslash exist before
            // they are read.
            if (i + 3 >= escaped.size() || escaped[i + 1] != 'x') return std::nullopt;
            const int high = hex(escaped[i + 2]);
            const int low = hex(escaped[i + 3]);
            if (high < 0 || low < 0) return std::nullopt;
            text += static_cast<char>(high * 16 + low);
            // Skips 'x' and two digits; the loop's own step passes the backslash.
            i += 3;
        } else {
            text += c;
        }
    }
    return text;
}

std::string BridgeSocketName(const usb::BridgeInfo& bridge) {
    return bridge.serial + "@" + bridge.path;
}

std::optional<std::string> DefaultSocketFolder() {
    if (const char* unit = std::getenv("RUNTIME_DIRECTORY"); unit != nullptr && *unit != '\0') {
        // systemd lists several folders separated by ':' when the unit asks for several.
        const std::string folders(unit);
        return folders.substr(0, folders.find(':'));
    }
    if (const char* user = std::getenv("XDG_RUNTIME_DIR"); user != nullptr && *user != '\0') {
        return std::string(user) + "/vmx7804";
    }
    return std::nullopt;
}

std::optional<usb::BridgeInfo> BridgeOfSocketFile(std::string_view file) {
    constexpr std::string_view kSuffix = ".sock";
    // A bare ".sock" carries no name and is turned down too.
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) return std::nullopt;
    const std::optional<std::string> name =
        SystemdUnescape(file.substr(0, file.size() - kSuffix.size()));
    // SERIAL@PATH, split at the last '@' as a bridge's name is.
    const std::size_t at = name ? name->rfind('@') : std::string::npos;
    // Covers a malformed escape as well as a missing '@'. For example, AB\x401-2.sock unescapes to
    // "AB@1/2", giving serial "AB" and path "1/2".
    if (at == std::string::npos) return std::nullopt;
    usb::BridgeInfo bridge;
    bridge.serial = name->substr(0, at);
    bridge.path = name->substr(at + 1);
    return bridge;
}

std::string SocketFileIn(const std::string& folder, const usb::BridgeInfo& bridge) {
    return folder + "/" + SystemdEscape(BridgeSocketName(bridge)) + ".sock";
}

std::optional<std::string> UnixListenPath(std::string_view listen) {
    constexpr std::string_view kScheme = "unix:";
    // substr clamps to the text's length, so an input shorter than the scheme compares unequal
    // instead of throwing.
    if (listen.substr(0, kScheme.size()) != kScheme || listen.size() == kScheme.size()) {
        return std::nullopt;
    }
    return std::string(listen.substr(kScheme.size()));
}

}  // namespace vmx::service
