#include "service/connect.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "service/socket_path.h"
#include "session/bridge_name.h"

namespace vmx::service {
namespace {

// Whether something accepts connections at `path`; the system's reason when not (a socket file
// a killed daemon left behind refuses; one the file mode shuts out says so).
std::string Unreachable(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return "the path is too long for a Unix socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const int status = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    return status == 0 ? std::string() : std::strerror(error);
}

std::vector<ServedBridge> SocketsIn(const std::string& folder) {
    std::vector<ServedBridge> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto name = BridgeOfSocketFile(entry.path().filename().string());
        if (!name) continue;
        std::error_code statError;
        if (!std::filesystem::is_socket(entry.status(statError))) continue;
        found.push_back({entry.path().string(), *name});
    }
    std::sort(found.begin(), found.end(),
              [](const ServedBridge& a, const ServedBridge& b) { return a.socket < b.socket; });
    return found;
}

std::vector<ServedBridge> Answering(std::vector<ServedBridge> served) {
    // A socket file a killed daemon left behind serves nothing.
    std::erase_if(served, [](const ServedBridge& one) { return !Unreachable(one.socket).empty(); });
    return served;
}

std::string Names(const std::vector<ServedBridge>& served) {
    std::vector<usb::BridgeInfo> bridges;
    for (const ServedBridge& one : served) bridges.push_back(one.bridge);
    std::string names;
    for (const usb::BridgeInfo& bridge : bridges) {
        names += (names.empty() ? "" : ", ") + NameAmong(bridge, bridges);
    }
    return names;
}

// The socket of the daemon serving the bridge `device` names (or the only daemon); empty with
// `error` set when there is none or several.
std::string FindDaemon(const std::string& device, std::string& error) {
    const std::optional<std::string> folder = DefaultSocketFolder();
    if (!folder) {
        error =
            "neither RUNTIME_DIRECTORY nor XDG_RUNTIME_DIR is set, so there is no runtime "
            "folder to find vmx7804d in: name its socket with --connect=SOCKET";
        return {};
    }
    std::vector<ServedBridge> served = Answering(SocketsIn(*folder));
    if (served.empty()) {
        error = "no vmx7804d serves a bridge in " + *folder;
        return {};
    }
    if (!device.empty()) {
        std::vector<usb::BridgeInfo> bridges;
        for (const ServedBridge& one : served) bridges.push_back(one.bridge);
        const std::vector<usb::BridgeInfo> named = PartsNamed(ParseBridgeName(device), bridges);
        std::vector<ServedBridge> chosen;
        for (const ServedBridge& one : served) {
            for (const usb::BridgeInfo& bridge : named) {
                if (bridge.serial == one.bridge.serial && bridge.path == one.bridge.path) {
                    chosen.push_back(one);
                    break;
                }
            }
        }
        if (chosen.empty()) {
            error = "no vmx7804d serves the bridge '" + device + "' in " + *folder +
                    " (served there: " + Names(served) + ")";
            return {};
        }
        served = std::move(chosen);
    }
    if (served.size() > 1) {
        error = "several daemons in " + *folder + " (" + Names(served) +
                "): name one with --device NAME or --connect=SOCKET";
        return {};
    }
    return served.front().socket;
}

}  // namespace

std::vector<ServedBridge> ServedBridges() {
    const std::optional<std::string> folder = DefaultSocketFolder();
    return folder ? Answering(SocketsIn(*folder)) : std::vector<ServedBridge>{};
}

std::unique_ptr<RemoteSession> Connect(const ConnectOptions& options, std::string& error) {
    error.clear();
    std::shared_ptr<grpc::Channel> channel;
    std::string where;
    constexpr std::string_view kTcp = "tcp:";
    if (options.target.starts_with(kTcp)) {
        const std::string hostPort = options.target.substr(kTcp.size());
        // HOST:PORT, split at the last ':' so that a bracketed IPv6 address keeps its own.
        const std::size_t colon = hostPort.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size()) {
            error = "'" + options.target + "' is not tcp:HOST:PORT";
            return nullptr;
        }
        channel =
            TlsChannelTo(hostPort.substr(0, colon), hostPort.substr(colon + 1), options, error);
        if (!channel) return nullptr;
        where = options.target;
    } else {
        if (!options.tlsCert.empty() || !options.tlsKey.empty() || !options.tlsCa.empty()) {
            error = "--tls-cert, --tls-key and --tls-ca are for a tcp:HOST:PORT target only";
            return nullptr;
        }
        std::string path;
        if (options.target.empty()) {
            path = FindDaemon(options.device, error);
            if (path.empty()) return nullptr;
        } else if (options.target.starts_with("unix:")) {
            const std::optional<std::string> listed = UnixListenPath(options.target);
            if (!listed) {
                error = "'" + options.target + "' names no socket: unix:PATH";
                return nullptr;
            }
            path = *listed;
        } else {
            path = options.target;
        }
        if (const std::string why = Unreachable(path); !why.empty()) {
            error = "cannot connect to vmx7804d at " + path + ": " + why;
            return nullptr;
        }
        channel = RemoteSession::ChannelTo(path);
        where = path;
    }
    auto session = std::make_unique<RemoteSession>(std::move(channel), options.remote);
    if (!session->attached()) {
        const std::string why = session->attachError();
        // A daemon that refuses a client's certificate ends the TLS handshake, and all the
        // client learns is a closed socket; the reason is in the daemon's log.
        if (options.target.starts_with(kTcp) && why.find("Socket closed") != std::string::npos) {
            error = "vmx7804d at " + where +
                    " refused the connection (see its log for why: a certificate not admitted?)";
            return nullptr;
        }
        error = "vmx7804d at " + where + " did not accept this client" +
                (why.empty() ? std::string() : ": " + why);
        return nullptr;
    }
    return session;
}

}  // namespace vmx::service
