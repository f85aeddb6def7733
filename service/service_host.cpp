/*
 * Accepts connections on a Unix socket, decides by the kernel's word on each peer which of two
 * gRPC servers gets its descriptor, and runs the threads around them. Start makes the socket,
 * builds both servers and then starts the threads for the refusals, the short reads, the accepts
 * and the tick. An accepted peer's credentials go into a shared directory first, where both the
 * session service and the refusing side look them up by connection name. The optional TCP port
 * bypasses the accept loop and belongs to gRPC alone. Shutdown undoes this in a fixed order: the
 * feeding threads end first, then the servers, then the completion queues.
 */
#include "service/service_host.h"

#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "service/pollers.h"

namespace vmx::service {
namespace {

// The keep-alive: a ping a second, an answer within a second; clients may ping as often.
constexpr int kKeepaliveMs = 1000;
// How long a client's calls get to end when the daemon ends.
constexpr std::chrono::seconds kShutdownGrace{1};

// Reads errno when called, so it has to follow the failed call directly; another system call in
// between could replace the reason.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Both servers get the same settings, so a refused connection is looked after like an admitted
// one. It has to run before BuildAndStart, which reads the arguments.
void Keepalive(grpc::ServerBuilder& builder) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveMs);
    // Pings go out even with no call open, so a dead idle connection is noticed too.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // 0 lifts gRPC's limit on pings sent without data in between; with the default limit the pings
    // on a quiet stream would cease.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // gRPC's default would take a client that pings more often than every five minutes
    // without a call for an abuser and close it.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               kKeepaliveMs / 2);
    // 0 strikes means that no number of early pings closes a connection.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
}

}  // namespace

// Every call of a refused connection: PERMISSION_DENIED, naming the uid the kernel gave. Served
// on a completion queue of its own by one thread: gRPC's callback API would start its own pool
// of polling threads in the daemon, and those take the socket's events from the session's
// server threads and hand them over, which costs every call of every admitted client.
class ServiceHost::Refuser {
  public:
    // Keeps a reference only: the directory must outlive this object, which the member order in
    // ServiceHost ensures (peers_ is declared before refuser_).
    explicit Refuser(const PeerDirectory& peers) : peers_(peers) {}
    ~Refuser() { Stop(); }

    // Has to come before the builder's BuildAndStart: both the generic service and the completion
    // queue belong to the server being built.
    void Register(grpc::ServerBuilder& builder) {
        builder.RegisterAsyncGenericService(&service_);
        queue_ = builder.AddCompletionQueue();
    }
    void Start() { thread_ = std::thread(&Refuser::Serve, this); }
    // After the server's shutdown: the queue drains and the thread ends.
    void Stop() {
        // A second Stop, such as the destructor's after the host's, finds no queue and does
        // nothing.
        if (!queue_) return;
        // Shutting the queue makes Next return false once the pending tags are out, which is what
        // ends Serve; joining without it would block for good.
        queue_->Shutdown();
        if (thread_.joinable()) thread_.join();
        // When the thread ran, Serve has drained the queue already and this loop ends at once.
        // When it was not started, the calls still in the queue are freed here.
        void* tag = nullptr;
        bool ok = false;
        while (queue_->Next(&tag, &ok)) delete static_cast<Call*>(tag);
        queue_.reset();
    }

  private:
    // One refused call and its tag in the queue. It is made by Ask and deleted when its last tag
    // comes back; `context` stands before `stream` because the stream is built on its address.
    struct Call {
        grpc::GenericServerContext context;
        grpc::GenericServerAsyncReaderWriter stream{&context};
        bool answered = false;
    };

    // Puts up one waiting request; without one, an incoming call finds nobody to answer it.
    void Ask() {
        auto* call = new Call;
        service_.RequestCall(&call->context, &call->stream, queue_.get(), queue_.get(), call);
    }

    void Serve() {
        Ask();
        void* tag = nullptr;
        bool ok = false;
        while (queue_->Next(&tag, &ok)) {
            auto* call = static_cast<Call*>(tag);
            // A served call's tag comes out twice: first for its arrival with `answered` false,
            // then for its finished answer with `answered` true. Only the second visit, or a
            // failed one, may free it, since gRPC uses the context until then.
            if (!ok || call->answered) {
                // A finished answer, or the request the server's shutdown ended.
                delete call;
                continue;
            }
            // The next request is put up before this one is answered, so one stays waiting while
            // the server runs.
            Ask();
            std::string why = "this user may not use the rig";
            // Finds the entry AcceptLoop added under the same peer name; without credentials the
            // general text stands.
            if (const auto peer = peers_.Find(call->context.peer())) {
                why = "uid " + std::to_string(peer->uid) +
                      " may not use this rig: the daemon serves its own user, its group and root";
            }
            call->answered = true;
            call->stream.Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why), call);
        }
    }

    const PeerDirectory& peers_;
    grpc::AsyncGenericService service_;
    std::unique_ptr<grpc::ServerCompletionQueue> queue_;
    std::thread thread_;
};

ServiceHost::ServiceHost(Session& session, HostOptions options)
    : session_(session), options_(std::move(options)) {
    PreferOwnPollers();
    ServiceOptions serviceOptions;
    // The callback holds `this`, which stays good because the host can't be copied and service_ is
    // destroyed before peers_.
    serviceOptions.credentials = [this](const std::string& peer) { return peers_.Find(peer); };
    serviceOptions.log = options_.log;
    serviceOptions.hostName = options_.hostName;
    service_ = std::make_unique<SessionService>(session_, serviceOptions);
}

ServiceHost::~ServiceHost() {
    Shutdown();
}

// On failure listenFd_ may be left open; Start closes it. The steps run from checks to bind to
// listen, so nobody can connect before the group and mode are set.
bool ServiceHost::MakeSocket(std::string& error) {
    const std::string& path = options_.socketPath;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with Linux's 108 bytes, 107 characters
    // pass and 108 are turned away.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the socket path '" + path + "' is empty or longer than " +
                std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (options_.makeFolder && !folder.empty()) {
        const mode_t mode = options_.group ? 0750 : 0700;
        // Makes the last folder of the path only; a missing one above it is an error. The umask
        // may narrow the mode given here, which is why the group case sets it again with chmod.
        if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
            error = Errno("cannot make the socket's folder '" + folder.string() + "'");
            return false;
        }
        if (options_.group &&
            (chown(folder.c_str(), static_cast<uid_t>(-1), *options_.group) != 0 ||
             chmod(folder.c_str(), mode) != 0)) {
            error = Errno("cannot give the socket's folder '" + folder.string() + "' its group");
            return false;
        }
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error = Errno("cannot make a socket");
        return false;
    }
    // A socket file left by a daemon that died is replaced; one a live daemon answers on is not.
    struct stat existing {};
    // lstat looks at the entry itself, so a symbolic link counts as "not a socket" and is left
    // alone, even when it points to one.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = "'" + path + "' exists and is not a socket";
            return false;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address),
                                                sizeof address) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            error = "another daemon serves '" + path + "'";
            return false;
        }
        // bind fails with EADDRINUSE while any file has this name, so the stale one has to go
        // first.
        unlink(path.c_str());
    }
    // The socket is made with no access at all and opened up only to its mode below, so no
    // other user can connect in between.
    const mode_t before = umask(0777);
    const int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The mask belongs to the whole process, so it is put back at once. umask sets no errno, so
    // the message below still gives bind's reason.
    umask(before);
    if (bound != 0) {
        error = Errno("cannot make the socket '" + path + "'");
        return false;
    }
    // The group changes before the mode opens, so the file's first group gets no access in
    // between. The uid -1 leaves the owner as it is.
    if (options_.group && chown(path.c_str(), static_cast<uid_t>(-1), *options_.group) != 0) {
        error = Errno("cannot give the socket '" + path + "' its group");
        return false;
    }
    if (chmod(path.c_str(), options_.group ? 0660 : 0600) != 0 || listen(listenFd_, 64) != 0) {
        error = Errno("cannot listen on '" + path + "'");
        return false;
    }
    return true;
}

bool ServiceHost::Start(std::string& error) {
    if (options_.socketPath.empty() && options_.tcpAddress.empty()) {
        error = "nothing to serve on: neither a socket nor a TCP address";
        return false;
    }
    if (!options_.tcpAddress.empty() && options_.tls == nullptr) {
        error = "a TCP address is served with mutual TLS only";
        return false;
    }
    // started_ is still false here, so Shutdown would do nothing: the descriptor has to be closed
    // on the spot.
    if (!options_.socketPath.empty() && !MakeSocket(error)) {
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // From here on Shutdown does the cleaning up, also after a failure further down.
    started_ = true;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    grpc::ServerBuilder builder;
    Keepalive(builder);
    builder.RegisterService(service_.get());
    // The completion queue can only be added before BuildAndStart, and the thread that serves it
    // starts only once the server runs.
    service_->AddFastCalls(builder);
    if (!options_.tcpAddress.empty()) {
        builder.AddListeningPort(options_.tcpAddress, options_.tls->Credentials(), &tcpPort_);
    }
    server_ = builder.BuildAndStart();
    // The port really bound is written back to tcpPort_, even when 0 was asked for, so a 0 here
    // means that nothing listens.
    if (server_ && !options_.tcpAddress.empty() && tcpPort_ == 0) {
        error = "cannot listen on tcp:" + options_.tcpAddress +
                " (an address of this machine, a port free to take)";
        server_->Shutdown();
        server_.reset();
        return false;
    }

    refuser_ = std::make_unique<Refuser>(peers_);
    grpc::ServerBuilder refusing;
    Keepalive(refusing);
    refuser_->Register(refusing);
    refusingServer_ = refusing.BuildAndStart();
    if (refusingServer_) refuser_->Start();
    if (!server_ || !refusingServer_ || wakeFd_ < 0) {
        error = "cannot start the service";
        return false;
    }
    fastThread_ = std::thread(&SessionService::ServeFastCalls, service_.get());
    if (listenFd_ >= 0) acceptThread_ = std::thread(&ServiceHost::AcceptLoop, this);
    tickThread_ = std::thread(&ServiceHost::TickLoop, this);
    if (options_.log && !options_.socketPath.empty())
        options_.log("serving on " + options_.socketPath);
    if (options_.log && !options_.tcpAddress.empty()) {
        // Cuts at the last colon, so an IPv6 host stays whole: "[::1]:0" with system port 5000 is
        // logged as "tcp:[::1]:5000".
        const std::string host = options_.tcpAddress.substr(0, options_.tcpAddress.rfind(':'));
        options_.log("serving on tcp:" + host + ":" + std::to_string(tcpPort_) + " (mutual TLS)");
    }
    return true;
}

bool ServiceHost::Reload(std::string& error) {
    if (options_.tls == nullptr) {
        error = "no TLS side to reload";
        return false;
    }
    // The new files have to read before anybody is dropped; a failure returns here with every
    // client still connected.
    if (!options_.tls->Reload(error)) return false;
    const std::vector<std::string> dropped = service_->DropClients(
        [this](const std::string& certificate) { return options_.tls->Refusal(certificate); });
    if (options_.log) {
        options_.log("tls: re-read the client CA and the revocation list; " +
                     std::to_string(dropped.size()) + " client(s) dropped");
        for (const std::string& line : dropped) options_.log("tls: dropped " + line);
    }
    return true;
}

void ServiceHost::AcceptLoop() {
    while (!stopping_.load()) {
        // The poll has no timeout, so the second descriptor is what lets Shutdown end it.
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            if (options_.log) options_.log(Errno("accept loop"));
            failed_.store(true);
            return;
        }
        if (stopping_.load()) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // A peer that went before its accept, or no descriptor left for now: the loop goes on.
            if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR || errno == EMFILE ||
                errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                continue;
            }
            // Any other error would most likely come back at once and spin the loop, so it ends
            // here and failed() reports it.
            if (options_.log) options_.log(Errno("accept"));
            failed_.store(true);
            return;
        }
        const std::optional<PeerCredentials> peer = ReadPeerCredentials(fd);
        // A peer whose credentials can't be read is refused.
        const bool admitted = peer && Admitted(*peer, getuid(), options_.group);
        const std::string who =
            peer ? "uid " + std::to_string(peer->uid) + " pid " + std::to_string(peer->pid)
                 : std::string("a peer without credentials");
        // Has to come before the hand-over: once gRPC has the descriptor, a call may arrive and
        // look the peer up on another thread. Refused peers are added too, since the refusal names
        // their uid.
        if (peer) peers_.Add(PeerNameOfFd(fd), *peer);
        if (options_.log)
            options_.log("connection: " + who + (admitted ? " admitted" : " refused"));
        // gRPC owns the descriptor from here and closes it. It expects a non-blocking one, hence
        // the flag at accept4.
        grpc::AddInsecureChannelFromFd(admitted ? server_.get() : refusingServer_.get(), fd);
    }
}

void ServiceHost::TickLoop() {
    std::unique_lock guard(tickMutex_);
    while (!stopping_.load()) {
        // The lock guards the sleep only; it is let go during Tick, which may take as long as a
        // call to the chip, so that Shutdown need not wait for it to notify.
        guard.unlock();
        const auto next = service_->Tick();
        guard.lock();
        tickWake_.wait_for(guard, next, [this] { return stopping_.load(); });
    }
}

void ServiceHost::Shutdown() {
    // The exchange lets one caller through, so the destructor's call after an explicit Shutdown
    // does nothing.
    if (!started_ || stopping_.exchange(true)) return;
    if (wakeFd_ >= 0) {
        // Nothing reads the counter back, so wakeFd_ stays readable and the poll returns even if
        // it starts after this write.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    }
    // Joined before the servers end, so no connection is handed to a server that is shutting down.
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        // stopping_ was set without this lock. Taking it now means the tick thread either has yet
        // to check the flag or already sleeps, so the wake can't fall in between and be lost.
        std::lock_guard guard(tickMutex_);
        tickWake_.notify_all();
    }
    if (tickThread_.joinable()) tickThread_.join();
    // Wakes the Watch streams so that they return by themselves within the grace; calls still open
    // at the deadline are cancelled.
    service_->Shutdown();
    const auto deadline = std::chrono::system_clock::now() + kShutdownGrace;
    if (server_) server_->Shutdown(deadline);
    if (refusingServer_) refusingServer_->Shutdown(deadline);
    // gRPC wants a server shut down before its completion queues, so both queues end only now.
    if (refuser_) refuser_->Stop();
    service_->EndFastCalls();
    if (fastThread_.joinable()) fastThread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    if (!options_.socketPath.empty()) unlink(options_.socketPath.c_str());
}

}  // namespace vmx::service
