#pragma once
// The session served over gRPC: every call of the service runs the same operation on a
// Session it does not own, and every reading, poll, command and bridge event of that session
// goes out on each client's Watch stream. It also keeps the control lease: reads and watching
// are open to every admitted client, a write to the chip needs the lease (taken by the first
// write when free, held until its client releases it or its connection ends), and a stop is
// accepted from anyone. A controller whose connection ends without its release while the chip
// may be moving gets the chip stopped.
//
// A client is its connection: the peer string of its calls (the daemon hands each accepted
// socket to gRPC by its descriptor, so every call on it carries the same "fd:N"), with the
// credentials the daemon took at accept time. Its Watch stream lives as long as the client;
// the stream's end (the client went, or the keep-alive dropped it) is the client's end.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/peer_credentials.h"
#include "session/session.h"
#include "vmx7804/v1/session.grpc.pb.h"

namespace vmx::service {

namespace pb = ::vmx7804::v1;

struct ServiceOptions {
    // The credentials of a connection by its peer string; empty or nullopt: unknown (a client
    // that is not told apart by uid, as in a test over a plain channel).
    std::function<std::optional<PeerCredentials>(const std::string& peer)> credentials;
    // One line a client's attach and end, a lease change, a stop for a lost controller.
    std::function<void(const std::string& line)> log;
    // The daemon's own host name: a holder on another host names its host.
    std::string hostName;
    // The monitor's pace for a client that asks for readings without a period.
    std::chrono::nanoseconds defaultMonitorPeriod = std::chrono::milliseconds(100);
};

// The short reads are served on a completion queue of their own by one thread (ServeFastCalls):
// that thread polls the connections itself, answers a read where it arrives and goes back to
// polling, with no hand-over to another thread on the way. Everything else runs on gRPC's
// synchronous threads.
using FastCallsBase = pb::Session::WithAsyncMethod_GetState<
    pb::Session::WithAsyncMethod_ReadRegister<pb::Session::WithAsyncMethod_ReadRegisters<
        pb::Session::WithAsyncMethod_ReadCounter<pb::Session::WithAsyncMethod_ReadStatusBits<
            pb::Session::WithAsyncMethod_ReadMonitor<pb::Session::Service>>>>>>;

class SessionService final : public FastCallsBase, private SessionObserver {
  public:
    SessionService(Session& session, ServiceOptions options);
    ~SessionService() override;
    SessionService(const SessionService&) = delete;
    SessionService& operator=(const SessionService&) = delete;

    // The work between calls, on the daemon's tick: the bridge's looks (Session::Service), the
    // fine readings while a move runs and a view asked for them, and the shared monitor at the
    // fastest period any client asked for (one reading, fanned out to every client). Returns
    // how long until the next is due.
    std::chrono::nanoseconds Tick();

    // Ends every Watch stream and refuses new ones; a controller's end then stops nothing (the
    // daemon's own end stops the chip).
    void Shutdown();

    // Ends the Watch stream of every client whose TLS certificate `refusal` gives a reason for
    // (its lease ends as a lost connection's does); returns the ones it dropped, described.
    std::vector<std::string> DropClients(
        const std::function<std::string(const std::string& certificate)>& refusal);

    // The short reads' queue: made on the server's builder before it starts, served by
    // ServeFastCalls (on a thread of the caller's, until EndFastCalls after the server's
    // shutdown).
    void AddFastCalls(grpc::ServerBuilder& builder);
    void ServeFastCalls();
    void EndFastCalls();

    // The clients attached now, and the lease's holder text (empty when free).
    std::size_t clientCount() const;
    std::string holderText() const;

    // ---- The service ----
    grpc::Status ListBridges(grpc::ServerContext* context, const pb::Empty* request,
                             pb::BridgeList* reply) override;
    grpc::Status BringUp(grpc::ServerContext* context, const pb::Empty* request,
                         pb::Ready* reply) override;
    grpc::Status WaitForBridge(grpc::ServerContext* context, const pb::Duration* request,
                               pb::Ready* reply) override;
    grpc::Status GetState(grpc::ServerContext* context, const pb::Empty* request,
                          pb::SessionState* reply) override;
    grpc::Status ReadRegister(grpc::ServerContext* context, const pb::RegisterRef* request,
                              pb::RegisterValue* reply) override;
    grpc::Status WriteRegister(grpc::ServerContext* context, const pb::RegisterWrite* request,
                               pb::Result* reply) override;
    grpc::Status ReadRegisters(grpc::ServerContext* context, const pb::RegisterReads* request,
                               pb::RegisterReads* reply) override;
    grpc::Status ReadRegisterTable(grpc::ServerContext* context, const pb::Empty* request,
                                   pb::RegisterTable* reply) override;
    grpc::Status ReadCounter(grpc::ServerContext* context, const pb::Empty* request,
                             pb::CounterValue* reply) override;
    grpc::Status ReadStatusBits(grpc::ServerContext* context, const pb::Empty* request,
                                pb::StatusBitsValue* reply) override;
    grpc::Status ReadMonitor(grpc::ServerContext* context, const pb::Empty* request,
                             pb::MonitorReading* reply) override;
    grpc::Status SetMonitorPeriod(grpc::ServerContext* context, const pb::MonitorPeriod* request,
                                  pb::Empty* reply) override;
    grpc::Status SetSpeed(grpc::ServerContext* context, const pb::SpeedRequest* request,
                          pb::Result* reply) override;
    grpc::Status MovePreset(grpc::ServerContext* context, const pb::PresetMove* request,
                            pb::Result* reply) override;
    grpc::Status MoveContinuous(grpc::ServerContext* context, const pb::ContinuousMove* request,
                                pb::Result* reply) override;
    grpc::Status StopChip(grpc::ServerContext* context, const pb::StopRequest* request,
                          pb::StopReport* reply) override;
    grpc::Status ReportCommand(grpc::ServerContext* context, const pb::CommandReport* request,
                               pb::Empty* reply) override;
    grpc::Status WaitForStop(grpc::ServerContext* context, const pb::WaitRequest* request,
                             pb::WaitOutcome* reply) override;
    grpc::Status RunSequence(grpc::ServerContext* context, const pb::SequenceRequest* request,
                             pb::SequenceOutcome* reply) override;
    grpc::Status RequestFinePace(grpc::ServerContext* context, const pb::FinePace* request,
                                 pb::Empty* reply) override;
    grpc::Status Note(grpc::ServerContext* context, const pb::NoteText* request,
                      pb::Empty* reply) override;
    grpc::Status TakeLease(grpc::ServerContext* context, const pb::LeaseRequest* request,
                           pb::LeaseState* reply) override;
    grpc::Status ReleaseLease(grpc::ServerContext* context, const pb::Empty* request,
                              pb::LeaseState* reply) override;
    grpc::Status Watch(grpc::ServerContext* context, const pb::WatchRequest* request,
                       grpc::ServerWriter<pb::Event>* writer) override;

    class FastCall;
    template <typename Request, typename Reply>
    class UnaryCall;

  private:
    // What a client's Watch stream has still to send. Bounded: a client that does not read
    // loses its oldest events rather than the daemon its memory.
    using SharedEvent = std::shared_ptr<const pb::Event>;
    struct EventQueue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<SharedEvent> events;
        std::size_t dropped = 0;
        std::string refused;  // set when the daemon shuts this client out: why
    };
    struct Client {
        std::string peer;
        std::optional<PeerCredentials> credentials;
        // Over TLS: "CN=bench-7" of the client's certificate, and the certificate (PEM).
        std::string subject;
        std::string certificate;
        std::string program;  // the client's own claims
        std::string pid;
        std::string host;
        std::chrono::nanoseconds monitorPeriod{0};
        bool finePace = false;
        std::optional<std::chrono::nanoseconds> lastReadingAt;  // the last reading sent
        std::shared_ptr<EventQueue> queue;
    };
    struct Lease {
        std::string peer;
        std::optional<uid_t> uid;
        std::string subject;
        std::string holder;  // "uid 1000, vmx7804ctl pid 4242, since 10:02:03"
    };

    // SessionObserver: each event goes to every client's queue.
    void OnReading(const MonitorReading& reading, std::chrono::nanoseconds at) override;
    void OnPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at) override;
    void OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at) override;
    void OnBridge(const BridgeEvent& event) override;
    void Broadcast(const pb::Event& event);
    // An event for one client's queue, through the fan-out thread (in order with every other).
    void Send(const std::shared_ptr<EventQueue>& queue, SharedEvent event);
    // Into the queue itself, waking its stream.
    static void Push(EventQueue& queue, SharedEvent event);
    // The fan-out thread: the session's observer calls (made under the session's lock, on the
    // thread of whoever read) only hand their events over, and the deliveries to each client's
    // queue and the wakes of their streams happen here.
    void FanOut();

    // OK when the caller may write to the chip: it holds the lease, or the lease was free and
    // it now does. FAILED_PRECONDITION naming the holder otherwise.
    grpc::Status RequireLease(grpc::ServerContext* context);
    // The lease event for every client: `mine` set for the holder's own queue.
    void BroadcastLeaseLocked(const std::string& why);
    void FillLeaseLocked(const std::string& peer, pb::LeaseState& state) const;
    std::string DescribeLocked(const Client& client) const;
    // The client's end: the lease released (and the chip stopped when it was the holder, it
    // did not release, and the chip may be moving), its fine pace given back.
    void ClientGone(const std::string& peer);
    std::chrono::nanoseconds MonitorPeriodLocked() const;

    Session& session_;
    ServiceOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, Client, std::less<>> clients_;
    std::optional<Lease> lease_;
    std::atomic<bool> shutdown_{false};
    std::chrono::nanoseconds nextMonitor_{0};

    struct Delivery {
        std::shared_ptr<EventQueue> queue;
        SharedEvent event;
    };
    std::mutex outboxMutex_;
    std::condition_variable outboxReady_;
    std::vector<Delivery> outbox_;
    bool fanOutEnds_ = false;
    std::thread fanOut_;

    std::unique_ptr<grpc::ServerCompletionQueue> fastQueue_;
};

}  // namespace vmx::service
