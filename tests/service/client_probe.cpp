// A client of vmx7804d for the service's process tests, run as another process (and through
// setpriv as another user): `service_client_probe SOCKET ACTION`, or over TCP with mutual TLS
// `service_client_probe tcp:HOST:PORT ACTION CERT KEY CA`.
//   read  connects, reads STATUS, prints "read 0xXXXXXXXX" (or why not) and ends
//   jog   connects, starts a continuous move, prints "jogging" and waits to be killed
// A connection the system refuses prints "connect: <error>" first.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/connect.h"
#include "service/remote_session.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) return 2;
    const std::string socketPath = argv[1];
    const std::string action = argv[2];
    std::shared_ptr<grpc::Channel> channel;
    if (socketPath.rfind("tcp:", 0) == 0) {
        const std::string address = socketPath.substr(4);
        const std::size_t colon = address.rfind(':');
        vmx::service::ConnectOptions tls;
        tls.tlsCert = argc == 6 ? argv[3] : "";
        tls.tlsKey = argc == 6 ? argv[4] : "";
        tls.tlsCa = argc == 6 ? argv[5] : "";
        std::string error;
        channel = vmx::service::TlsChannelTo(address.substr(0, colon), address.substr(colon + 1),
                                             tls, error);
        if (!channel) {
            std::printf("channel: %s\n", error.c_str());
            return 1;
        }
    } else {
        // What the system says of the socket before gRPC says anything.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::printf("connect: %s\n", std::strerror(errno));
            return 1;
        }
        close(fd);
        channel = vmx::service::RemoteSession::ChannelTo(socketPath);
    }
    vmx::service::RemoteOptions options;
    options.programName = "probe";
    options.stopOnEnd = false;
    vmx::service::RemoteSession session(channel, options);
    if (!session.attached()) {
        std::printf("refused: %s\n", session.attachError().c_str());
        return 1;
    }
    if (action == "read") {
        uint32_t value = 0;
        const int32_t result = session.ReadRegister(vmx::reg::STATUS, value);
        std::printf("read 0x%08x result %d\n", value, result);
        return result == vmx::RESULT_OK ? 0 : 1;
    }
    if (action == "jog") {
        const vmx::SpeedProfile profile{100.0, 800.0, 0.3, 0.3, 0};
        int32_t result = session.SetSpeed(profile, vmx::CMD_START_FL, "speed");
        if (result == vmx::RESULT_OK)
            result = session.MoveContinuous(vmx::CMD_START_FL, 0, "jog +");
        std::printf("%s %d\n", result == vmx::RESULT_OK ? "jogging" : "jog failed", result);
        std::fflush(stdout);
        while (true) pause();
    }
    return 2;
}
