#pragma once
// How a front end reaches a served session: `--connect` (the daemon serving the named bridge,
// or the only one, in the runtime folder), `--connect=SOCKET` or `unix:PATH` (a Unix socket of
// any name, as an SSH forward gives), or `tcp:HOST:PORT` with mutual TLS. Every front end
// (vmx7804ctl, the panel, the Python module) goes through Connect, so the targets, their
// errors and their checks are the same everywhere.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "service/remote_session.h"

namespace vmx::service {

struct ConnectOptions {
    // "" (find the daemon), a socket path, "unix:PATH", or "tcp:HOST:PORT".
    std::string target;
    // --device: which daemon to find when `target` is empty.
    std::string device;
    // tcp: only. The client's certificate and key (PEM files), and the CA that the daemon's
    // certificate must chain to; its name must match HOST.
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsCa;
    RemoteOptions remote;
};

// The channel for a tcp:HOST:PORT target with mutual TLS, with the keep-alive the daemon
// expects; null with `error` set when a file does not read or an option is missing.
std::shared_ptr<grpc::Channel> TlsChannelTo(const std::string& host, const std::string& port,
                                            const ConnectOptions& options, std::string& error);

// A daemon's socket in the runtime folder, and the bridge its name names (serial and path).
struct ServedBridge {
    std::string socket;
    usb::BridgeInfo bridge;
};
// The daemons that answer on a socket in the default runtime folder (a socket file a killed
// daemon left behind answers nothing), by socket; none when there is no runtime folder.
std::vector<ServedBridge> ServedBridges();

// The session of the daemon the options name, attached; null with `error` set (a clear message:
// no daemon found, several found, the socket refused, the daemon's own refusal).
std::unique_ptr<RemoteSession> Connect(const ConnectOptions& options, std::string& error);

}  // namespace vmx::service
