#pragma once
// What vmx7804d serves its session with: a Unix socket it listens on itself, its accept loop,
// the gRPC server that takes each admitted connection by its descriptor, and the tick that
// looks after the bridge and paces the shared monitor. A TCP address, when given, is served
// with mutual TLS only (TlsGate): no plaintext TCP.
//
// Each connection is accepted here, its peer's credentials taken from the kernel
// (SO_PEERCRED) and checked (root, the daemon's own user, a member of the group); an admitted
// one goes to the session's server, a refused one to a second server whose every call answers
// PERMISSION_DENIED, so that the client learns why. The server pings each client every second
// and drops one that has not answered within a second.

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/peer_credentials.h"
#include "service/session_service.h"
#include "service/tls_gate.h"
#include "session/session.h"

namespace vmx::service {

struct HostOptions {
    std::string socketPath;
    // The folder is made (0700, or 0750 with a group) when it is missing; an existing one is
    // left as it is, but for its group and mode when the daemon made it for a group.
    bool makeFolder = false;
    std::optional<gid_t> group;  // --group: socket 0660 of this group, folder 0750
    std::function<void(const std::string& line)> log;
    std::string hostName;
    // tcp:HOST:PORT: served beside the socket (or alone when socketPath is empty), through the
    // gate's mutual TLS only. Port 0 lets the system choose (tcpPort() says which).
    std::string tcpAddress;
    TlsGate* tls = nullptr;
};

class ServiceHost {
  public:
    ServiceHost(Session& session, HostOptions options);
    ~ServiceHost();  // Shutdown()
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Makes the socket (a stale one that no daemon answers on is replaced; a live one is
    // refused), starts the servers, the accept loop and the tick. False with `error` set.
    bool Start(std::string& error);
    // Stops accepting, ends every client's calls within a second, removes the socket.
    void Shutdown();
    // The TLS side's files again (SIGHUP): the client CA and the revocation list re-read,
    // every connected client's certificate checked anew, and the ones it refuses now dropped.
    // False with `error` set when a file does not read (the old ones stay in force).
    bool Reload(std::string& error);
    // The TCP port served, once started with a tcpAddress; 0 otherwise.
    int tcpPort() const { return tcpPort_; }
    // True once the accept loop failed (the daemon ends on it).
    bool failed() const { return failed_.load(); }

    SessionService& service() { return *service_; }
    const std::string& socketPath() const { return options_.socketPath; }

  private:
    void AcceptLoop();
    void TickLoop();
    bool MakeSocket(std::string& error);

    Session& session_;
    HostOptions options_;
    PeerDirectory peers_;
    std::unique_ptr<SessionService> service_;
    std::unique_ptr<grpc::Server> server_;
    class Refuser;
    std::unique_ptr<Refuser> refuser_;
    std::unique_ptr<grpc::Server> refusingServer_;
    int listenFd_ = -1;
    int tcpPort_ = 0;
    int wakeFd_ = -1;  // an eventfd that ends the accept loop's poll
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::mutex tickMutex_;
    std::condition_variable tickWake_;
    std::thread acceptThread_;
    std::thread tickThread_;
    std::thread fastThread_;  // the session service's short reads
};

}  // namespace vmx::service
