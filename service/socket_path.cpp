#include "service/socket_path.h"

#include <cstdio>
#include <cstdlib>

namespace vmx::service {

std::string SystemdEscape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == '/') {
            out += '-';
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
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

std::string SocketFileIn(const std::string& folder, const usb::BridgeInfo& bridge) {
    return folder + "/" + SystemdEscape(BridgeSocketName(bridge)) + ".sock";
}

std::optional<std::string> UnixListenPath(std::string_view listen) {
    constexpr std::string_view kScheme = "unix:";
    if (listen.substr(0, kScheme.size()) != kScheme || listen.size() == kScheme.size()) {
        return std::nullopt;
    }
    return std::string(listen.substr(kScheme.size()));
}

}  // namespace vmx::service
