/*
 * Serves one chip session to many gRPC clients, and keeps who is watching, who may write and what
 * each client is sent. A client exists from its Watch call until that call returns; its
 * connection's peer name is the key by which the other calls find it and by which the lease is
 * held. Session events come in through the observer methods, go to an outbox, and one thread moves
 * them to the clients' queues, which the Watch calls empty into their streams. Short reads run on
 * one completion queue thread instead. mutex_ guards the clients and the lease and is taken before
 * the outbox's or a queue's lock; it is let go before calls into the session, whose events come
 * back here and take it.
 */
#include "service/session_service.h"

#include <algorithm>
#include <ctime>

#include "chip/conditions.h"
#include "service/client_claim.h"
#include "service/wire.h"

namespace vmx::service {
namespace {

// A Watch stream looks at its call's state at least this often while no event comes, so a
// dropped client is let go soon after the keep-alive drops its connection.
constexpr std::chrono::milliseconds kWatchLook{50};
// The bridge's looks come at least this often when nothing else is due.
constexpr std::chrono::milliseconds kLongestTick{100};
// Events a client's stream holds before the oldest go: ten seconds of fine readings.
constexpr std::size_t kQueueBound = 1000;

// A claim in the metadata is the client's own text: printable ASCII only, and short.
std::string Claim(const grpc::ServerContext& context, std::string_view key) {
    const auto& metadata = context.client_metadata();
    const auto it = metadata.find(grpc::string_ref(key.data(), key.size()));
    if (it == metadata.end()) return {};
    std::string text;
    // Stops after 64 characters and turns each other byte into '?', so "a", a line break and "b"
    // become "a?b" and a claim can't start a log line of its own.
    for (const char c : it->second) {
        if (text.size() >= 64) break;
        text += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return text;
}

std::string ClockTime() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills a local buffer, because calls run on several threads and localtime shares
    // one. The text takes 8 characters and its zero, well within 16.
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

bool IsStop(uint32_t code) {
    return code == CMD_STOP || code == CMD_SD_STOP;
}

// The pause of a wait served to a client: the wait ends when the client cancels its call (its
// own cancel, its pause) or goes; between polls it sleeps `pause` in slices so that it sees the
// cancel within a slice.
PollPause ServedPause(grpc::ServerContext* context, Session& session,
                      std::chrono::nanoseconds pause) {
    // Returning false tells the session's wait to end. With a slice of 5 ms, a pause of 12 ms
    // sleeps 5, 5 and 2 ms with a look before each; a pause of 0 only looks. The captures are good
    // only while the served call runs.
    return [context, &session, pause] {
        auto left = pause;
        while (left.count() > 0) {
            if (context->IsCancelled()) return false;
            const auto slice = std::min<std::chrono::nanoseconds>(left, kCancelSlice);
            session.clock().SleepFor(slice);
            left -= slice;
        }
        return !context->IsCancelled();
    };
}

}  // namespace

SessionService::SessionService(Session& session, ServiceOptions options)
    : session_(session), options_(std::move(options)) {
    fanOut_ = std::thread(&SessionService::FanOut, this);
    // Comes last: from here on the session may call the observer methods, and their events need
    // the fan-out.
    session_.AddObserver(this);
}

SessionService::~SessionService() {
    Shutdown();
    // The order matters: once the observer is removed the session adds no more events, then the
    // fan-out empties the outbox and ends, and only then can it be joined.
    session_.RemoveObserver(this);
    {
        std::lock_guard guard(outboxMutex_);
        // Set under the outbox's lock, so the fan-out can't check the flag, miss it and then sleep
        // through the wake.
        fanOutEnds_ = true;
    }
    outboxReady_.notify_all();
    fanOut_.join();
}

void SessionService::Shutdown() {
    // Only sets the flag and wakes the streams; it does not wait for them. A stream that misses
    // the wake sees the flag at its next look, at most 50 ms later.
    shutdown_.store(true);
    std::lock_guard guard(mutex_);
    for (auto& [peer, client] : clients_) client.queue->ready.notify_all();
}

std::vector<std::string> SessionService::DropClients(
    const std::function<std::string(const std::string& certificate)>& refusal) {
    // Marks the refused clients and leaves their removal to their own Watch calls, so a dropped
    // holder goes through ClientGone like any other. `refusal` runs under mutex_ and must not call
    // back into this service; an empty text from it means the client stays.
    std::vector<std::string> dropped;
    std::lock_guard guard(mutex_);
    for (auto& [peer, client] : clients_) {
        // Clients without a certificate, such as those on the Unix socket, have nothing to check
        // again.
        if (client.certificate.empty()) continue;
        std::string why = refusal(client.certificate);
        if (why.empty()) continue;
        dropped.push_back(DescribeLocked(client) + ": " + why);
        {
            std::lock_guard queueGuard(client.queue->mutex);
            client.queue->refused = std::move(why);
        }
        client.queue->ready.notify_all();
    }
    return dropped;
}

std::size_t SessionService::clientCount() const {
    std::lock_guard guard(mutex_);
    return clients_.size();
}

std::string SessionService::holderText() const {
    std::lock_guard guard(mutex_);
    // Empty while nobody holds the lease.
    return lease_ ? lease_->holder : std::string();
}

// ---- The short reads ----

class SessionService::FastCall {
  public:
    virtual ~FastCall() = default;
    // The call's next step: it arrived (then it is answered), or its answer went (then it ends).
    virtual void Proceed(bool ok) = 0;
};

// One call of one short read, driven by its own address as the queue's tag. `Ask` is the generated
// method that waits for a call, `Handle` the ordinary handler that answers it, so the same handler
// code serves either way of calling.
template <typename Request, typename Reply>
class SessionService::UnaryCall final : public SessionService::FastCall {
  public:
    using Ask = void (SessionService::*)(grpc::ServerContext*, Request*,
                                         grpc::ServerAsyncResponseWriter<Reply>*,
                                         grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                         void*);
    using Handle = grpc::Status (SessionService::*)(grpc::ServerContext*, const Request*, Reply*);

    // Waits for the next call of its method.
    static void Await(SessionService& service, Ask ask, Handle handle) {
        // The object has no other owner: it lives until Proceed deletes it, while the queue holds
        // its address as a tag.
        auto* call = new UnaryCall(service, ask, handle);
        (service.*ask)(&call->context_, &call->request_, &call->responder_,
                       service.fastQueue_.get(), service.fastQueue_.get(), call);
    }

    // Runs twice for a served call: on arrival it answers, and when the answer has gone it deletes
    // itself. `ok` is false when the server shut down before a call came, which also leads to the
    // delete.
    void Proceed(bool ok) override {
        if (!ok || answered_) {
            delete this;
            return;
        }
        // The successor is put up before the handler runs, so a call that arrives during a slow
        // read is taken up rather than finding no waiting request.
        Await(service_, ask_, handle_);
        answered_ = true;
        const grpc::Status status = (service_.*handle_)(&context_, &request_, &reply_);
        // The writer and the context must live until this tag comes back, so the delete waits for
        // the second visit.
        responder_.Finish(reply_, status, this);
    }

  private:
    UnaryCall(SessionService& service, Ask ask, Handle handle)
        : service_(service), ask_(ask), handle_(handle) {}

    SessionService& service_;
    Ask ask_;
    Handle handle_;
    // Declared before the responder, which is built on its address.
    grpc::ServerContext context_;
    Request request_;
    Reply reply_;
    grpc::ServerAsyncResponseWriter<Reply> responder_{&context_};
    bool answered_ = false;
};

void SessionService::AddFastCalls(grpc::ServerBuilder& builder) {
    // Must run before the server is built, and ServeFastCalls after it has started.
    fastQueue_ = builder.AddCompletionQueue();
}

void SessionService::ServeFastCalls() {
    // Each Await puts up the first waiting call of its method; after that every call puts up its
    // own successor. One thread answers them all, one at a time, so a long read here delays the
    // others.
    UnaryCall<pb::Empty, pb::SessionState>::Await(*this, &SessionService::RequestGetState,
                                                  &SessionService::GetState);
    UnaryCall<pb::RegisterRef, pb::RegisterValue>::Await(
        *this, &SessionService::RequestReadRegister, &SessionService::ReadRegister);
    UnaryCall<pb::RegisterReads, pb::RegisterReads>::Await(
        *this, &SessionService::RequestReadRegisters, &SessionService::ReadRegisters);
    UnaryCall<pb::Empty, pb::CounterValue>::Await(*this, &SessionService::RequestReadCounter,
                                                  &SessionService::ReadCounter);
    UnaryCall<pb::Empty, pb::StatusBitsValue>::Await(*this, &SessionService::RequestReadStatusBits,
                                                     &SessionService::ReadStatusBits);
    UnaryCall<pb::Empty, pb::MonitorReading>::Await(*this, &SessionService::RequestReadMonitor,
                                                    &SessionService::ReadMonitor);
    // Next returns false once the queue is shut down and empty, which ends the thread. Until then
    // it also hands out the waiting calls with `ok` false, so they are freed.
    void* tag = nullptr;
    bool ok = false;
    while (fastQueue_->Next(&tag, &ok)) static_cast<FastCall*>(tag)->Proceed(ok);
}

void SessionService::EndFastCalls() {
    // To be called after the server's own shutdown: until then Proceed may still put up a new
    // request, which a closed queue can't take.
    if (fastQueue_) fastQueue_->Shutdown();
}

// ---- Events ----

void SessionService::Push(EventQueue& queue, SharedEvent event) {
    {
        std::lock_guard guard(queue.mutex);
        // Makes room by dropping the oldest: with 1000 events waiting, the next one pushes out the
        // first and `dropped` goes up by one. The kind of event makes no difference, so a lease
        // change can be dropped as well.
        if (queue.events.size() >= kQueueBound) {
            queue.events.pop_front();
            ++queue.dropped;
        }
        queue.events.push_back(std::move(event));
    }
    queue.ready.notify_one();
}

void SessionService::Send(const std::shared_ptr<EventQueue>& queue, SharedEvent event) {
    bool first = false;
    {
        // Only appends to the outbox, so the session thread that raised the event does not wait
        // for the clients' queues.
        std::lock_guard guard(outboxMutex_);
        // Three events sent in a row before the thread gets to run cause one wake, and it takes
        // all three together.
        first = outbox_.empty();
        outbox_.push_back({queue, std::move(event)});
    }
    // The fan-out thread waits only while the outbox is empty.
    if (first) outboxReady_.notify_one();
}

void SessionService::FanOut() {
    std::vector<Delivery> batch;
    std::unique_lock guard(outboxMutex_);
    while (true) {
        outboxReady_.wait(guard, [this] { return !outbox_.empty() || fanOutEnds_; });
        // The end flag counts only once the outbox is empty, so events sent before the end are
        // still delivered.
        if (outbox_.empty()) return;
        // Takes the whole outbox in one step and gives it the emptied vector back, whose memory is
        // used again.
        batch.swap(outbox_);
        // Senders can go on while the batch is handed out. The order holds because this is the
        // only thread that moves events out of the outbox.
        guard.unlock();
        for (Delivery& delivery : batch) Push(*delivery.queue, std::move(delivery.event));
        batch.clear();
        guard.lock();
    }
}

void SessionService::Broadcast(const pb::Event& event) {
    // One constant copy is shared by every queue, so more clients cost no more copies of the
    // message.
    const auto shared = std::make_shared<const pb::Event>(event);
    std::lock_guard guard(mutex_);
    for (auto& [peer, client] : clients_) Send(client.queue, shared);
}

void SessionService::OnReading(const MonitorReading& reading, std::chrono::nanoseconds at) {
    // Each client gets the readings at its own period (every one while it asked for the fine
    // pace), however often others read: a controller reading back to back does not make every
    // observer's stream carry each of its readings.
    std::shared_ptr<pb::Event> event;
    std::lock_guard guard(mutex_);
    for (auto& [peer, client] : clients_) {
        // The tenth of slack keeps a reading that comes slightly early from being skipped. For a
        // period of 100 ms a reading 92 ms after the last one is sent and one after 80 ms is not;
        // without the slack the first would wait for the next round and the client would see a gap
        // of almost two periods.
        const auto period = client.monitorPeriod;
        const bool due = client.finePace ||
                         (period.count() > 0 &&
                          (!client.lastReadingAt || at - *client.lastReadingAt >= period * 9 / 10));
        if (!due) continue;
        client.lastReadingAt = at;
        // Built for the first client that is due and shared with the rest; when nobody is due,
        // nothing is built.
        if (!event) {
            event = std::make_shared<pb::Event>();
            ToWire(reading, *event->mutable_reading()->mutable_reading());
            event->mutable_reading()->set_at_ns(Nanos(at));
        }
        Send(client.queue, event);
    }
}

void SessionService::OnPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at) {
    pb::Event event;
    ToWire(bits, *event.mutable_poll()->mutable_bits());
    event.mutable_poll()->set_result(result);
    event.mutable_poll()->set_at_ns(Nanos(at));
    // Nothing here filters by origin, so the client whose wait caused the poll gets the event too.
    Broadcast(event);
}

void SessionService::OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at) {
    pb::Event event;
    event.mutable_command()->set_name(std::string(name));
    event.mutable_command()->set_result(result);
    event.mutable_command()->set_at_ns(Nanos(at));
    Broadcast(event);
}

void SessionService::OnBridge(const BridgeEvent& bridge) {
    pb::Event event;
    ToWire(bridge, *event.mutable_bridge());
    // Goes out before the log line; unlike readings, bridge events reach every client whatever
    // period it asked for.
    Broadcast(event);
    if (options_.log) {
        const char* what = bridge.kind == BridgeEvent::Kind::Gone   ? "gone"
                           : bridge.kind == BridgeEvent::Kind::Back ? "back"
                                                                    : "brought up";
        options_.log("bridge: " + std::string(what) + ": " + bridge.statusText);
    }
}

// ---- The lease ----

std::string SessionService::DescribeLocked(const Client& client) const {
    // Needs mutex_ held. The kernel's uid takes precedence over the certificate's subject, while
    // program, pid and host are the client's own claims. With uid 1000, program "panel" and pid 42
    // it gives "uid 1000, panel pid 42"; the host is added only when it differs from the daemon's.
    std::string text = client.subject;
    if (client.credentials) text = "uid " + std::to_string(client.credentials->uid);
    const std::string program = client.program.empty() ? "a client" : client.program;
    if (!text.empty()) text += ", ";
    text += program;
    if (!client.pid.empty()) text += " pid " + client.pid;
    if (!client.host.empty() && client.host != options_.hostName) text += " on " + client.host;
    return text;
}

void SessionService::FillLeaseLocked(const std::string& peer, pb::LeaseState& state) const {
    // The reply depends on who asks: `mine` is true only for the connection that holds the lease.
    // A client with two connections holds it on one of them.
    state.set_held(lease_.has_value());
    state.set_mine(lease_ && lease_->peer == peer);
    state.set_holder(lease_ ? lease_->holder : std::string());
}

void SessionService::BroadcastLeaseLocked(const std::string& why) {
    // Builds an event for each client rather than sharing one, because `mine` differs between
    // them.
    for (auto& [peer, client] : clients_) {
        auto event = std::make_shared<pb::Event>();
        FillLeaseLocked(peer, *event->mutable_lease());
        event->mutable_lease()->set_why(why);
        Send(client.queue, std::move(event));
    }
}

// The gate before each write. It passes the holder, takes a free lease for the caller and refuses
// everybody else; looking and taking happen under one lock, so two first writers can't both get
// it.
grpc::Status SessionService::RequireLease(grpc::ServerContext* context) {
    const std::string peer = context->peer();
    std::lock_guard guard(mutex_);
    const auto client = clients_.find(peer);
    // The lease is given up when the Watch call ends, so a client without one could hold it with
    // nothing to release it.
    if (client == clients_.end()) {
        return {grpc::StatusCode::FAILED_PRECONDITION,
                "a client writes to the chip only while it watches the session (open Watch first)"};
    }
    if (lease_ && lease_->peer == peer) return grpc::Status::OK;
    if (lease_) {
        return {grpc::StatusCode::FAILED_PRECONDITION,
                "the rig is controlled by " + lease_->holder};
    }
    // The text is made once, at the taking, so the holder keeps the same description and start
    // time in every refusal and event. The uid and subject are kept beside it for a later
    // take-over to compare.
    const std::string who = DescribeLocked(client->second);
    lease_ =
        Lease{peer,
              client->second.credentials ? std::optional<uid_t>(client->second.credentials->uid)
                                         : std::nullopt,
              client->second.subject, who + ", since " + ClockTime()};
    if (options_.log) options_.log("lease: taken by " + lease_->holder);
    BroadcastLeaseLocked("taken");
    return grpc::Status::OK;
}

grpc::Status SessionService::TakeLease(grpc::ServerContext* context,
                                       const pb::LeaseRequest* request, pb::LeaseState* reply) {
    const std::string peer = context->peer();
    std::unique_lock guard(mutex_);
    const auto client = clients_.find(peer);
    if (client == clients_.end()) {
        return {grpc::StatusCode::FAILED_PRECONDITION,
                "a client takes the lease only while it watches the session (open Watch first)"};
    }
    // Three cases: another client holds the lease, nobody does, or the caller already does. The
    // last one changes nothing and only fills in the reply.
    if (lease_ && lease_->peer != peer) {
        if (!request->take()) {
            return {grpc::StatusCode::FAILED_PRECONDITION,
                    "the rig is controlled by " + lease_->holder};
        }
        const std::optional<uid_t> uid = client->second.credentials
                                             ? std::optional<uid_t>(client->second.credentials->uid)
                                             : std::nullopt;
        // The same user: the same uid on the socket, the same certificate subject over TLS.
        const bool sameUser = uid == lease_->uid && client->second.subject == lease_->subject;
        // Two clients over TLS both have no uid, so the subjects decide; on the socket the uid
        // tells users apart. Root is uid 0 as the kernel gave it, so a TLS client, which has no
        // uid, can't pass as root.
        if (!sameUser && uid != std::optional<uid_t>(0)) {
            return {grpc::StatusCode::PERMISSION_DENIED,
                    "the rig is controlled by " + lease_->holder +
                        "; only the same user or root may take it over"};
        }
        // Copied before the reset, since the log line still names the former holder.
        const std::string before = lease_->holder;
        lease_.reset();
        const std::string who = DescribeLocked(client->second);
        lease_ = Lease{peer, uid, client->second.subject, who + ", since " + ClockTime()};
        if (options_.log) options_.log("lease: taken over by " + who + " from " + before);
        BroadcastLeaseLocked("taken over by " + who);
    } else if (!lease_) {
        // RequireLease locks mutex_ itself, so it must be free here. Another client may take the
        // lease in that gap; the caller then gets RequireLease's refusal.
        guard.unlock();
        if (grpc::Status status = RequireLease(context); !status.ok()) return status;
        guard.lock();
    }
    FillLeaseLocked(peer, *reply);
    return grpc::Status::OK;
}

grpc::Status SessionService::ReleaseLease(grpc::ServerContext* context, const pb::Empty*,
                                          pb::LeaseState* reply) {
    const std::string peer = context->peer();
    std::lock_guard guard(mutex_);
    // Only the holder's call releases anything; from another client it changes nothing and just
    // reports the state. The former holder stays attached as an observer.
    if (lease_ && lease_->peer == peer) {
        if (options_.log) options_.log("lease: released by " + lease_->holder);
        lease_.reset();
        BroadcastLeaseLocked("released");
    }
    FillLeaseLocked(peer, *reply);
    return grpc::Status::OK;
}

// Watch calls this on its way out. It removes the client, gives back what it had asked for and, if
// it held the lease, sees to the chip. A client that released the lease before leaving goes
// without a stop.
void SessionService::ClientGone(const std::string& peer) {
    bool wasHolder = false;
    bool fine = false;
    std::string holder;
    {
        std::lock_guard guard(mutex_);
        const auto client = clients_.find(peer);
        if (client == clients_.end()) return;
        // Kept in locals, because the entry is erased here while the session is called only after
        // the lock is gone: a stop raises events, and Broadcast takes mutex_ again.
        fine = client->second.finePace;
        if (options_.log) options_.log("client: " + DescribeLocked(client->second) + " went");
        clients_.erase(client);
        if (lease_ && lease_->peer == peer) {
            wasHolder = true;
            holder = lease_->holder;
            lease_.reset();
            if (options_.log) options_.log("lease: " + holder + " ended without its release");
            BroadcastLeaseLocked("connection ended");
        }
    }
    if (fine) session_.RequestFinePace(false);
    // When the daemon itself is ending, a lost stream is no sign of a lost controller, so no stop
    // is sent from here.
    if (!wasHolder || shutdown_.load()) return;
    // The controller went without its release: a crash, a kill, a lost connection. When the
    // chip may still be moving (it says so, or it cannot be asked), it is stopped.
    StatusBits bits;
    const int32_t read = session_.ReadStatusBits(bits);
    // Only a good read that says "stopped" skips the stop; a failed read leads to one.
    if (read == RESULT_OK && bits.condition == kConditionStopped) return;
    const StopReport report = session_.StopChip(CMD_STOP, "stop: controller lost");
    if (options_.log) options_.log("stop for the lost controller: " + report.Text());
}

// ---- The shared work ----

std::chrono::nanoseconds SessionService::MonitorPeriodLocked() const {
    // 0 stands for "nobody asked". Periods of 0, 200 ms and 50 ms give 50 ms; the slower client
    // gets its own pace from OnReading, which skips the readings it isn't due.
    std::chrono::nanoseconds fastest{0};
    for (const auto& [peer, client] : clients_) {
        if (client.monitorPeriod.count() <= 0) continue;
        if (fastest.count() == 0 || client.monitorPeriod < fastest) fastest = client.monitorPeriod;
    }
    return fastest;
}

// One round of the shared work; the result is how long the caller may sleep before the next, at
// most 100 ms. It is meant for a single thread, as nextMonitor_ is used without the lock.
std::chrono::nanoseconds SessionService::Tick() {
    session_.Service();
    std::chrono::nanoseconds next = kLongestTick;
    if (session_.fineActive()) {
        session_.FineTick();
        next = std::min(next, session_.finePeriod());
    }
    std::chrono::nanoseconds period;
    {
        std::lock_guard guard(mutex_);
        // The lock ends with this block, before the reading below: a reading comes back through
        // OnReading, which takes mutex_.
        period = MonitorPeriodLocked();
    }
    if (period.count() > 0) {
        const auto now = session_.Now();
        // With a period of 100 ms and a reading due at 1000, a round at 1030 sets the next to
        // 1100, while a round at 1250 is more than a period late and sets it to 1350, so missed
        // readings are not made up in a burst.
        if (now >= nextMonitor_) {
            // While the bridge is down the reading is left out but the due time still moves on.
            if (session_.ready()) session_.ReadMonitor();
            // Paced from the last due time, so the readings keep their period on average; a
            // reading far behind (a long call held the session) starts afresh.
            nextMonitor_ = now - nextMonitor_ < period ? nextMonitor_ + period : now + period;
        }
        // The time is taken again because the reading used some of it; a due time already past
        // gives 0, not a negative sleep.
        next = std::min(next, std::max(nextMonitor_ - session_.Now(), std::chrono::nanoseconds{0}));
    }
    return next;
}

// ---- Watch ----

grpc::Status SessionService::Watch(grpc::ServerContext* context, const pb::WatchRequest* request,
                                   grpc::ServerWriter<pb::Event>* writer) {
    // Turns newcomers away once the end has begun, since the loop below would end at once for
    // them.
    if (shutdown_.load()) return {grpc::StatusCode::UNAVAILABLE, "the daemon is ending"};
    const std::string peer = context->peer();
    // Shared, because the outbox may still hold deliveries for this queue after the client has
    // been erased; they then go to a queue nobody reads, not to freed memory.
    auto queue = std::make_shared<EventQueue>();
    {
        std::lock_guard guard(mutex_);
        // The peer name is the key for the client and the lease, so a second stream on the same
        // connection could not be told from the first, and the end of either would remove both.
        if (clients_.count(peer) != 0) {
            return {grpc::StatusCode::ALREADY_EXISTS,
                    "this connection watches the session already; one Watch a client"};
        }
        Client client;
        client.peer = peer;
        if (options_.credentials) client.credentials = options_.credentials(peer);
        if (const auto auth = context->auth_context()) {
            const auto pem = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
            const auto name = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
            // Only a connection with a client certificate has these properties. The subject is set
            // just when there is one, so on other connections it stays empty.
            if (!pem.empty()) client.certificate.assign(pem.front().data(), pem.front().size());
            if (!pem.empty()) client.subject = "CN=";
            for (const char c : name.empty() ? grpc::string_ref() : name.front()) {
                // 67 is the 3 characters of "CN=" and up to 64 of the name, filtered as in Claim
                // because the text goes into logs and to other clients.
                if (client.subject.size() < 67) client.subject += c >= 0x20 && c < 0x7f ? c : '?';
            }
        }
        client.program = Claim(*context, kClaimProgram);
        client.pid = Claim(*context, kClaimPid);
        client.host = Claim(*context, kClaimHost);
        // A negative period counts as 0, which asks for no readings.
        client.monitorPeriod = Nanos(std::max<int64_t>(request->monitor_period_ns(), 0));
        client.queue = queue;
        // Straight into the new queue: nothing in the outbox is for this client yet.
        auto attached = std::make_shared<pb::Event>();
        FillLeaseLocked(peer, *attached->mutable_attached());
        // Pushed before the client is in clients_, so it is the first event on the stream; the
        // remote session's constructor waits for a first event to know that it was accepted.
        Push(*queue, std::move(attached));
        if (options_.log) {
            std::string claim = client.program.empty() ? "no name" : client.program;
            if (!client.pid.empty()) claim += " pid " + client.pid;
            if (!client.host.empty()) claim += " on " + client.host;
            std::string line = "client: ";
            if (!client.subject.empty()) line += client.subject + " (its certificate), ";
            if (client.credentials) {
                line += "uid " + std::to_string(client.credentials->uid) + " pid " +
                        std::to_string(client.credentials->pid) + " (kernel), ";
            }
            options_.log(line + claim + " (its own claim) attached");
        }
        // Still under the lock taken at the start, so no lease change can slip in between the
        // state just pushed and the first broadcast this client gets.
        clients_.emplace(peer, std::move(client));
    }
    std::string refused;
    while (!context->IsCancelled() && !shutdown_.load()) {
        std::deque<SharedEvent> batch;
        {
            std::unique_lock guard(queue->mutex);
            // Wakes for an event, the daemon's end or a refusal. The time limit is for the
            // client's own cancel, which notifies nobody and is seen only by the loop's condition.
            queue->ready.wait_for(guard, kWatchLook, [&] {
                return !queue->events.empty() || shutdown_.load() || !queue->refused.empty();
            });
            // Empties the queue in one step, so the writes below, which can block on a slow
            // client, don't hold the lock that Push needs.
            batch.swap(queue->events);
            refused = queue->refused;
        }
        // A refused client gets nothing more, not even the events just taken.
        if (!refused.empty()) break;
        // The batch goes out in one flush: every write but the last may wait in the buffer.
        bool written = true;
        for (std::size_t i = 0; i < batch.size() && written; ++i) {
            // Of three events the first two carry the hint and the third does not, so the third
            // one sends all of them.
            grpc::WriteOptions options;
            if (i + 1 < batch.size()) options.set_buffer_hint();
            written = writer->Write(*batch[i], options);
        }
        // A failed write means the stream is broken and later ones would fail as well.
        if (!written) break;
    }
    // Each way out of the loop comes through here, so the entry, the fine pace and the lease are
    // given back whatever ended the stream.
    ClientGone(peer);
    if (!refused.empty()) {
        return {grpc::StatusCode::UNAUTHENTICATED,
                "this client's certificate is refused now: " + refused};
    }
    return shutdown_.load() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "the daemon is ending")
                            : grpc::Status::OK;
}

grpc::Status SessionService::SetMonitorPeriod(grpc::ServerContext* context,
                                              const pb::MonitorPeriod* request, pb::Empty*) {
    std::lock_guard guard(mutex_);
    const auto client = clients_.find(context->peer());
    if (client == clients_.end()) {
        return {grpc::StatusCode::FAILED_PRECONDITION, "open Watch first"};
    }
    // Nothing wakes the tick for this: it picks the new period up at its next round. The time of
    // the client's last reading stays, so the new period counts from there.
    client->second.monitorPeriod = Nanos(std::max<int64_t>(request->period_ns(), 0));
    return grpc::Status::OK;
}

grpc::Status SessionService::RequestFinePace(grpc::ServerContext* context,
                                             const pb::FinePace* request, pb::Empty*) {
    {
        std::lock_guard guard(mutex_);
        const auto client = clients_.find(context->peer());
        if (client == clients_.end()) {
            return {grpc::StatusCode::FAILED_PRECONDITION, "open Watch first"};
        }
        // Counted once a client, and given back when it goes.
        if (client->second.finePace == request->wanted()) return grpc::Status::OK;
        // The wish is recorded per client, so a client that asks twice counts once with the
        // session, and ClientGone knows whether there is a request to give back.
        client->second.finePace = request->wanted();
    }
    // Called after the lock is gone, as with the other calls into the session.
    session_.RequestFinePace(request->wanted());
    return grpc::Status::OK;
}

// ---- The bridge ----

grpc::Status SessionService::ListBridges(grpc::ServerContext*, const pb::Empty*,
                                         pb::BridgeList* reply) {
    for (const usb::BridgeInfo& bridge : session_.ListBridges())
        ToWire(bridge, *reply->add_bridges());
    return grpc::Status::OK;
}

grpc::Status SessionService::BringUp(grpc::ServerContext*, const pb::Empty*, pb::Ready* reply) {
    // The daemon brought its bridge up and brings it back after a re-plug; a client's bring-up
    // runs one only while it is not up.
    reply->set_ready(session_.ready() || session_.BringUp());
    return grpc::Status::OK;
}

grpc::Status SessionService::WaitForBridge(grpc::ServerContext* context,
                                           const pb::Duration* request, pb::Ready* reply) {
    // A duration of 0 or less puts the deadline at now or earlier, so the call only reports
    // whether the bridge is ready.
    const auto deadline = session_.Now() + Nanos(request->ns());
    bool found = session_.ready();
    // In short looks, so that a client's cancel ends it.
    while (!found && !context->IsCancelled() && session_.Now() < deadline) {
        const auto left = deadline - session_.Now();
        // A wait of 250 ms runs as looks of 100, 100 and 50 ms, so a cancel is noticed after about
        // 100 ms at the latest if each look keeps to its bound.
        found = session_.WaitForBridge(
            std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
    }
    reply->set_ready(found);
    return grpc::Status::OK;
}

grpc::Status SessionService::GetState(grpc::ServerContext*, const pb::Empty*,
                                      pb::SessionState* reply) {
    reply->set_status_text(session_.statusText());
    reply->set_state(ToWire(session_.state()));
    reply->set_ready(session_.ready());
    reply->set_gone(session_.bridgeGone());
    reply->set_caption(session_.BridgeCaption());
    // Left unset when no bridge is chosen, so the reader can tell "none" from an empty record; the
    // last reading below works the same way.
    if (const auto chosen = session_.chosen()) {
        ToWire(*chosen, *reply->mutable_chosen());
    }
    reply->set_chosen_name(session_.chosenName());
    reply->set_why_not_up(session_.WhyNotUp());
    reply->set_sequence_running(session_.sequenceRunning());
    reply->set_fine_active(session_.fineActive());
    reply->set_fine_period_ns(Nanos(session_.finePeriod()));
    reply->set_trace_failed(session_.traceFailed());
    if (const auto reading = session_.lastReading()) {
        ToWire(*reading, *reply->mutable_last_reading());
    }
    reply->set_ended(session_.ended());
    return grpc::Status::OK;
}

// ---- Registers ----

namespace {

grpc::Status KnownRegister(uint32_t number, Register& r) {
    // The range is checked before the cast, which would otherwise turn 300 into 44 and find a
    // different register.
    const std::optional<Register> found =
        number <= 0xFF ? FindRegister(static_cast<uint8_t>(number)) : std::nullopt;
    if (!found) {
        return {grpc::StatusCode::INVALID_ARGUMENT,
                "no register " + std::to_string(number) + " in the register table"};
    }
    r = *found;
    return grpc::Status::OK;
}

}  // namespace

grpc::Status SessionService::ReadRegister(grpc::ServerContext*, const pb::RegisterRef* request,
                                          pb::RegisterValue* reply) {
    Register r{};
    if (grpc::Status status = KnownRegister(request->number(), r); !status.ok()) return status;
    uint32_t value = 0;
    // A failure on the chip travels as the result code inside an OK reply. The gRPC status is for
    // requests the service turns down, so the client can tell the two apart.
    reply->set_result(session_.ReadRegister(r, value));
    reply->set_value(value);
    return grpc::Status::OK;
}

grpc::Status SessionService::WriteRegister(grpc::ServerContext* context,
                                           const pb::RegisterWrite* request, pb::Result* reply) {
    Register r{};
    if (grpc::Status status = KnownRegister(request->number(), r); !status.ok()) return status;
    // The register is checked first, because RequireLease takes a free lease: a malformed request
    // should not make its sender the controller.
    if (grpc::Status status = RequireLease(context); !status.ok()) return status;
    reply->set_result(session_.WriteRegister(r, request->value(), request->name()));
    return grpc::Status::OK;
}

grpc::Status SessionService::ReadRegisters(grpc::ServerContext*, const pb::RegisterReads* request,
                                           pb::RegisterReads* reply) {
    std::vector<RegisterRead> reads;
    reads.reserve(static_cast<std::size_t>(request->reads_size()));
    for (const auto& read : request->reads()) {
        // Checked before anything is read, so one bad entry turns the whole list down. Four bytes
        // are the most a 32-bit value holds; unlike the single read, this one does not look the
        // number up in the register table.
        if (read.number() > 0xFF || read.byte_count() < 1 || read.byte_count() > 4) {
            return {grpc::StatusCode::INVALID_ARGUMENT,
                    "a read takes a register number 0 to 255 and 1 to 4 bytes"};
        }
        // Starts out as failed, so an entry the session does not get to is reported as ERR_READ
        // and not as a good read.
        reads.push_back({static_cast<uint8_t>(read.number()),
                         static_cast<uint16_t>(read.byte_count()), read.value(), ERR_READ});
    }
    session_.ReadRegisters(reads);
    // The replies keep the order of the request, so a client can match them by position.
    for (const RegisterRead& read : reads) {
        auto* out = reply->add_reads();
        out->set_number(read.registerNumber);
        out->set_byte_count(read.byteCount);
        out->set_value(read.value);
        out->set_result(read.result);
    }
    return grpc::Status::OK;
}

grpc::Status SessionService::ReadRegisterTable(grpc::ServerContext*, const pb::Empty*,
                                               pb::RegisterTable* reply) {
    for (const RegisterRow& row : session_.ReadRegisterTable()) {
        auto* out = reply->add_rows();
        out->set_number(row.reg.number);
        out->set_result(row.result);
        out->set_value(row.value);
    }
    return grpc::Status::OK;
}

grpc::Status SessionService::ReadCounter(grpc::ServerContext*, const pb::Empty*,
                                         pb::CounterValue* reply) {
    int32_t counter = 0;
    // The counter is sent even when the read failed; the result says whether it means anything.
    reply->set_result(session_.ReadCounter(counter));
    reply->set_counter(counter);
    return grpc::Status::OK;
}

grpc::Status SessionService::ReadStatusBits(grpc::ServerContext*, const pb::Empty*,
                                            pb::StatusBitsValue* reply) {
    StatusBits bits;
    reply->set_result(session_.ReadStatusBits(bits));
    ToWire(bits, *reply->mutable_bits());
    return grpc::Status::OK;
}

grpc::Status SessionService::ReadMonitor(grpc::ServerContext*, const pb::Empty*,
                                         pb::MonitorReading* reply) {
    ToWire(session_.ReadMonitor(), *reply);
    return grpc::Status::OK;
}

// ---- Commands ----

namespace {

grpc::Status ByteCode(uint32_t code, uint8_t& out) {
    // Without this check the cast would keep the low byte only: 0x132 would become 0x32, a
    // different command and in fact a stop.
    if (code > 0xFF) {
        return {grpc::StatusCode::INVALID_ARGUMENT,
                "a command is one byte, not " + std::to_string(code)};
    }
    out = static_cast<uint8_t>(code);
    return grpc::Status::OK;
}

}  // namespace

grpc::Status SessionService::SetSpeed(grpc::ServerContext* context, const pb::SpeedRequest* request,
                                      pb::Result* reply) {
    uint8_t start = 0;
    if (grpc::Status status = ByteCode(request->start_command(), start); !status.ok())
        return status;
    // The cast below keeps 16 bits, so 65536 would arrive as 0 and pass for a linear curve. The
    // check comes before the lease, so a bad request doesn't take it.
    if (request->curve() < INT16_MIN || request->curve() > INT16_MAX) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "the curve is 0 (linear) or 1 (S-curve)"};
    }
    if (grpc::Status status = RequireLease(context); !status.ok()) return status;
    const SpeedProfile profile{request->fl(), request->fh(), request->accel_time(),
                               request->decel_time(), static_cast<int16_t>(request->curve())};
    reply->set_result(session_.SetSpeed(profile, start, request->name()));
    return grpc::Status::OK;
}

grpc::Status SessionService::MovePreset(grpc::ServerContext* context, const pb::PresetMove* request,
                                        pb::Result* reply) {
    uint8_t start = 0;
    if (grpc::Status status = ByteCode(request->start_command(), start); !status.ok())
        return status;
    if (grpc::Status status = RequireLease(context); !status.ok()) return status;
    reply->set_result(session_.MovePreset(start, request->amount(), request->name()));
    return grpc::Status::OK;
}

grpc::Status SessionService::MoveContinuous(grpc::ServerContext* context,
                                            const pb::ContinuousMove* request, pb::Result* reply) {
    uint8_t start = 0;
    if (grpc::Status status = ByteCode(request->start_command(), start); !status.ok())
        return status;
    // The same 16-bit limit as for the curve: 65537 would otherwise become 1 and turn a bad
    // request into a move in the minus direction.
    if (request->direction() < INT16_MIN || request->direction() > INT16_MAX) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "the direction is 0 (plus) or 1 (minus)"};
    }
    if (grpc::Status status = RequireLease(context); !status.ok()) return status;
    reply->set_result(session_.MoveContinuous(start, static_cast<int16_t>(request->direction()),
                                              request->name()));
    return grpc::Status::OK;
}

grpc::Status SessionService::StopChip(grpc::ServerContext* context, const pb::StopRequest* request,
                                      pb::StopReport* reply) {
    uint8_t code = 0;
    if (grpc::Status status = ByteCode(request->code(), code); !status.ok()) return status;
    // A stop is every admitted client's, like the stop button on a shared rig; any other code
    // down this path is a write like any other.
    if (!IsStop(code)) {
        if (grpc::Status status = RequireLease(context); !status.ok()) return status;
    }
    // A stop from an observer does not touch the lease, so the controller still holds it
    // afterwards.
    const StopReport report =
        session_.StopChip(code, request->name(),
                          request->write_only() ? StopCheck::WriteOnly : StopCheck::ReadStatus);
    ToWire(report, *reply);
    return grpc::Status::OK;
}

grpc::Status SessionService::ReportCommand(grpc::ServerContext*, const pb::CommandReport* request,
                                           pb::Empty*) {
    // Needs no lease, as it only reports a command. Without a time in the request none is passed
    // on, which keeps "not given" apart from a time of 0.
    session_.ReportCommand(
        request->name(), request->result(),
        request->has_at() ? std::optional(Nanos(request->at_ns())) : std::nullopt);
    return grpc::Status::OK;
}

// ---- Waits ----

grpc::Status SessionService::WaitForStop(grpc::ServerContext* context,
                                         const pb::WaitRequest* request, pb::WaitOutcome* reply) {
    // Polls only: open to every client.
    const auto pause = Nanos(std::max<int64_t>(request->pause_ns(), 0));
    // The session's own pause is 0 because ServedPause does the sleeping, in slices that see a
    // cancel; a pause given here would be slept in addition and without those looks.
    const WaitOutcome outcome =
        session_.WaitForStop(Nanos(std::max<int64_t>(request->bound_ns(), 0)),
                             std::chrono::nanoseconds{0}, ServedPause(context, session_, pause));
    ToWire(outcome, *reply);
    return grpc::Status::OK;
}

grpc::Status SessionService::RunSequence(grpc::ServerContext* context,
                                         const pb::SequenceRequest* request,
                                         pb::SequenceOutcome* reply) {
    // Asked for once, before the first step, since a sequence moves the chip; the plain wait above
    // asks for no lease.
    if (grpc::Status status = RequireLease(context); !status.ok()) return status;
    const auto pause = Nanos(std::max<int64_t>(request->pause_ns(), 0));
    // A bound of 0 or less means the default here, whereas WaitForStop passes 0 on as it is.
    const auto bound = request->bound_ns() > 0 ? Nanos(request->bound_ns())
                                               : std::chrono::nanoseconds(kSequenceWaitBound);
    const SequenceOutcome outcome = session_.RunSequence(
        std::chrono::nanoseconds{0}, ServedPause(context, session_, pause), bound);
    ToWire(outcome, *reply);
    return grpc::Status::OK;
}

grpc::Status SessionService::Note(grpc::ServerContext*, const pb::NoteText* request, pb::Empty*) {
    // Open to every connected client, with no lease and no Watch needed. Unlike the claims in the
    // metadata, the text is passed on as it came.
    session_.Note(request->text());
    return grpc::Status::OK;
}

}  // namespace vmx::service
