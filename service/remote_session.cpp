/*
 * Carries a session's operations to the daemon as gRPC calls and keeps a local copy of what the
 * daemon streams back. The constructor opens the Watch stream on a thread of its own and waits for
 * the attach; from then on Dispatch updates the lease, the last reading and the bridge flag, and
 * tells the observers. Ordinary calls block with a deadline, while waits and sequences go through
 * CancellableCall so that a cancel can end them. mutex_ guards the shared session state and
 * observersMutex_ the observer list. End stops, releases, cancels the stream and joins the thread,
 * in that order.
 */
#include "service/remote_session.h"

#include <unistd.h>

#include <filesystem>

#include "service/client_claim.h"
#include "service/pollers.h"
#include "service/wire.h"

namespace vmx::service {
namespace {

// An ordinary call (a read, a write, a stop with its bring-back) ends within this.
constexpr std::chrono::seconds kCallBound{10};
// A wait or a sequence is bounded by the daemon; the call gets this much more.
constexpr std::chrono::seconds kWaitMargin{5};
// A bring-up and a wait for the bridge.
constexpr std::chrono::seconds kBringUpBound{60};
// The keep-alive both ways: a ping a second, an answer within a second.
constexpr int kKeepaliveMs = 1000;

// The array starts zeroed and gethostname gets one byte less than its size, so the name ends in a
// null even when it is cut. A failure gives an empty host name.
std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The status of a call that could not be made, as the stop's `why` and the bridge's text say it.
std::string Unanswered(const grpc::Status& status) {
    return "the daemon did not answer: " + status.error_message();
}

// The fields are filled by position, so their order here must follow the order of declaration in
// LeaseInfo.
LeaseInfo LeaseFrom(const pb::LeaseState& state) {
    return LeaseInfo{state.held(), state.mine(), state.holder(), state.why()};
}

}  // namespace

// PreferOwnPollers comes first because gRPC reads its poll strategy when it starts, and a later
// setting would have no effect. Pings go out even with no call open and without a limit on pings
// between data, so a silent peer is noticed after about two seconds: one until the ping, one
// waiting for its answer.
grpc::ChannelArguments RemoteSession::ChannelArguments() {
    PreferOwnPollers();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // The daemon knows a client by its connection: two sessions of one process to the same
    // daemon must not share one, as gRPC's global pool of connections would have them.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return args;
}

// gRPC connects later and may reconnect, so a relative path is fixed against the current directory
// now: "run/a.sock" in /srv becomes "unix:/srv/run/a.sock", and a later change of directory can't
// redirect it. When the path can't be made absolute it is used as given.
std::shared_ptr<grpc::Channel> RemoteSession::ChannelTo(const std::string& socketPath) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(socketPath, error);
    return grpc::CreateCustomChannel("unix:" + (error ? socketPath : absolute.string()),
                                     grpc::InsecureChannelCredentials(), ChannelArguments());
}

// Returns once the daemon has accepted the client, the stream has ended, or attachBound has
// passed. It doesn't throw for a failed attach: the caller has to look at attached() and
// attachError().
RemoteSession::RemoteSession(std::shared_ptr<grpc::Channel> channel, RemoteOptions options)
    : channel_(std::move(channel)),
      stub_(::vmx7804::v1::Session::NewStub(channel_)),
      options_(std::move(options)),
      pid_(std::to_string(getpid())),
      host_(HostName()),
      stopOnEnd_(options_.stopOnEnd) {
    auto context = std::make_unique<grpc::ClientContext>();
    // A zero bound means no deadline, since the stream has to last as long as the session.
    Prepare(*context, std::chrono::nanoseconds{0});
    {
        // The thread will own the context, so End gets at it through this raw pointer. It is set
        // before the thread starts, because WatchLoop clears it when the stream ends, and a later
        // assignment could bring back a dead pointer.
        std::lock_guard guard(mutex_);
        watchContext_ = context.get();
    }
    watchThread_ = std::thread(&RemoteSession::WatchLoop, this, std::move(context),
                               Nanos(options_.monitorPeriod));
    std::unique_lock guard(mutex_);
    // attachDone_ means that the question is settled, not that the answer was yes: Dispatch sets
    // it on an accepted attach, and WatchLoop sets it when the stream ends. A refusal therefore
    // ends this wait at once instead of using up the whole bound.
    attachedChanged_.wait_for(guard, options_.attachBound, [this] { return attachDone_; });
    if (!attachDone_) {
        attachError_ =
            "the daemon did not accept this client within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(options_.attachBound).count()) +
            " s";
    }
}

// A std::thread that is still joinable when destroyed terminates the process, so End must have
// joined it by here. After an earlier End this only returns the stored report.
RemoteSession::~RemoteSession() {
    End();
}

// Every call of the session passes through here before it starts, because metadata and a deadline
// can't be added afterwards. The deadline counts from this moment, so the context should be
// prepared just before its call.
void RemoteSession::Prepare(grpc::ClientContext& context, std::chrono::nanoseconds bound) const {
    context.AddMetadata(std::string(kClaimProgram), options_.programName);
    context.AddMetadata(std::string(kClaimPid), pid_);
    context.AddMetadata(std::string(kClaimHost), host_);
    if (bound.count() > 0) context.set_deadline(std::chrono::system_clock::now() + bound);
}

// ---- The Watch stream ----

void RemoteSession::WatchLoop(std::unique_ptr<grpc::ClientContext> context, int64_t periodNs) {
    pb::WatchRequest request;
    request.set_monitor_period_ns(periodNs);
    std::unique_ptr<grpc::ClientReader<pb::Event>> reader = stub_->Watch(context.get(), request);
    pb::Event event;
    while (reader->Read(&event)) Dispatch(event);
    // Read gives false both for a normal end and for a broken connection; Finish tells which, and
    // its message becomes the attach error if the client was never accepted and no error is
    // recorded yet.
    const grpc::Status status = reader->Finish();
    std::lock_guard guard(mutex_);
    if (!attached_ && attachError_.empty()) attachError_ = status.error_message();
    attachDone_ = true;
    connected_ = false;
    // Cleared under the mutex while the context still exists. End cancels through this pointer
    // under the same mutex, so it finds either a live context or null.
    watchContext_ = nullptr;
    attachedChanged_.notify_all();
}

// Runs on the watch thread, one event at a time in stream order, so a slow observer or listener
// holds up the events behind it. Callbacks must not call End, which joins this very thread.
void RemoteSession::Dispatch(const pb::Event& event) {
    const auto tell = [this](const auto& call) {
        // The lock is held through the callbacks, so RemoveObserver, called from another thread,
        // returns only after a running callback has finished. A callback must not add or remove
        // observers, as that would change the vector under this loop.
        std::lock_guard guard(observersMutex_);
        for (SessionObserver* observer : observers_) call(*observer);
    };
    switch (event.event_case()) {
        case pb::Event::kAttached: {
            std::lock_guard guard(mutex_);
            lease_ = LeaseFrom(event.attached());
            attached_ = connected_ = attachDone_ = true;
            attachedChanged_.notify_all();
            return;
        }
        case pb::Event::kReading: {
            const MonitorReading reading = FromWire(event.reading().reading());
            {
                // Stored before the observers hear of it, so an observer that asks lastReading()
                // doesn't get the previous reading. The lock is released first, because that
                // getter takes the same mutex.
                std::lock_guard guard(mutex_);
                lastReading_ = reading;
            }
            const auto at = Nanos(event.reading().at_ns());
            tell([&](SessionObserver& o) { o.OnReading(reading, at); });
            return;
        }
        case pb::Event::kPoll: {
            const StatusBits bits = FromWire(event.poll().bits());
            const auto at = Nanos(event.poll().at_ns());
            tell([&](SessionObserver& o) { o.OnPoll(bits, event.poll().result(), at); });
            return;
        }
        case pb::Event::kCommand: {
            const auto at = Nanos(event.command().at_ns());
            tell([&](SessionObserver& o) {
                o.OnCommand(event.command().name(), event.command().result(), at);
            });
            return;
        }
        case pb::Event::kBridge: {
            const BridgeEvent bridge = FromWire(event.bridge());
            // Set before the observers are told, so one that calls Service() from its callback
            // already sees the change.
            bridgeChanged_.store(true);
            tell([&](SessionObserver& o) { o.OnBridge(bridge); });
            return;
        }
        case pb::Event::kLease: {
            std::function<void(const LeaseInfo&)> listener;
            LeaseInfo lease = LeaseFrom(event.lease());
            {
                std::lock_guard guard(mutex_);
                lease_ = lease;
                // The listener is copied under the lock and called outside it, so it may call
                // lease() or replace itself without blocking on mutex_. A listener replaced at
                // that moment can still receive this one event.
                listener = leaseListener_;
            }
            if (listener) listener(lease);
            return;
        }
        case pb::Event::EVENT_NOT_SET:
            return;
    }
}

bool RemoteSession::attached() const {
    std::lock_guard guard(mutex_);
    return attached_;
}

std::string RemoteSession::attachError() const {
    std::lock_guard guard(mutex_);
    return attachError_;
}

bool RemoteSession::connected() const {
    std::lock_guard guard(mutex_);
    return connected_;
}

// ---- The lease ----

LeaseInfo RemoteSession::lease() const {
    std::lock_guard guard(mutex_);
    return lease_;
}

// True only when the daemon's answer says that the lease is now this client's. A failed call fills
// `error` and keeps the old lease_. An answer that leaves the lease with another client returns
// false without touching `error`; leaseHolder() then gives the holder.
bool RemoteSession::TakeLease(bool takeOver, std::string& error) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::LeaseRequest request;
    request.set_take(takeOver);
    pb::LeaseState reply;
    const grpc::Status status = stub_->TakeLease(&context, request, &reply);
    if (!status.ok()) {
        error = status.error_message();
        return false;
    }
    std::lock_guard guard(mutex_);
    lease_ = LeaseFrom(reply);
    return reply.mine();
}

void RemoteSession::ReleaseLease() {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::LeaseState reply;
    // Only an answered release changes lease_; after a failed call it keeps the last known state.
    if (stub_->ReleaseLease(&context, pb::Empty{}, &reply).ok()) {
        std::lock_guard guard(mutex_);
        lease_ = LeaseFrom(reply);
    }
}

// The listener hears the lease events of the stream only: TakeLease and ReleaseLease update lease_
// without calling it. An empty function turns it off.
void RemoteSession::SetLeaseListener(std::function<void(const LeaseInfo&)> listener) {
    std::lock_guard guard(mutex_);
    leaseListener_ = std::move(listener);
}

std::string RemoteSession::lastRefusal() const {
    std::lock_guard guard(mutex_);
    return lastRefusal_;
}

std::string RemoteSession::leaseHolder() const {
    std::lock_guard guard(mutex_);
    // Empty in two cases, when nobody holds the lease and when this client does.
    return lease_.held && !lease_.mine ? lease_.holder : std::string();
}

// Judges the call, not the chip. The commands that use it clear the last refusal when the daemon
// answers, even if the result inside the reply is an error, and plain reads don't touch it. So
// lastRefusal() speaks of the latest such command.
bool RemoteSession::Refused(const grpc::Status& status) {
    std::lock_guard guard(mutex_);
    if (status.ok()) {
        lastRefusal_.clear();
        return false;
    }
    lastRefusal_ = status.error_message();
    return true;
}

void RemoteSession::SetMonitorPeriod(std::chrono::nanoseconds period) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::MonitorPeriod request;
    request.set_period_ns(Nanos(period));
    pb::Empty reply;
    // The status is dropped, so a failed call goes unreported, though it can still block for up to
    // kCallBound.
    stub_->SetMonitorPeriod(&context, request, &reply);
}

// ---- Calls that a cancel ends ----

template <typename Request, typename Reply, typename Start>
grpc::Status RemoteSession::CancellableCall(const Request& request, Reply& reply, Start start,
                                            std::chrono::nanoseconds bound, const PollPause& extra,
                                            bool& interrupted) {
    grpc::ClientContext context;
    Prepare(context, bound);
    // A completion queue of the call's own, looked at every slice for the cancel: no thread
    // of gRPC's callback API is started in the client for it.
    grpc::CompletionQueue queue;
    const auto call = start(&context, request, &queue);
    call->StartCall();
    grpc::Status result;
    call->Finish(&reply, &result, &queue);
    interrupted = false;
    void* tag = nullptr;
    bool ok = false;
    // The call always ends: by its answer, its deadline, or the cancel below.
    for (;;) {
        // The wait is cut into slices because the queue can't watch cancelled_ or `extra`. Both
        // are looked at only when a slice passes without an answer, and `extra` runs on the
        // calling thread, so it must be quick.
        const auto next =
            queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kCancelSlice);
        if (next != grpc::CompletionQueue::TIMEOUT) break;
        // After the cancel the loop keeps waiting for the Finish tag, because gRPC may still write
        // to `reply` and `result`, which belong to this frame and the caller's. This test also
        // keeps `extra` from being asked again once it has said no.
        if (interrupted) continue;
        if (cancelled_.load() || (extra && !extra())) {
            interrupted = true;
            context.TryCancel();
        }
    }
    // A completion queue has to be shut down and drained before it is destroyed, also when its one
    // expected tag has already arrived.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return result;
}

// ---- The bridge ----

pb::SessionState RemoteSession::State() const {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::SessionState reply;
    const grpc::Status status = stub_->GetState(&context, pb::Empty{}, &reply);
    if (!status.ok()) {
        // Clearing drops whatever the failed call left behind, so the flags read false (not ready,
        // no sequence running) and no bridge is chosen, while the texts explain why.
        reply.Clear();
        reply.set_status_text("USB1 not responding");
        reply.set_why_not_up(Unanswered(status));
        reply.set_caption(Unanswered(status));
    }
    return reply;
}

std::vector<usb::BridgeInfo> RemoteSession::ListBridges() {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::BridgeList reply;
    std::vector<usb::BridgeInfo> found;
    if (!stub_->ListBridges(&context, pb::Empty{}, &reply).ok()) return found;
    for (const pb::Bridge& bridge : reply.bridges()) found.push_back(FromWire(bridge));
    return found;
}

// False covers a cancel, a failed call and a bridge that didn't come up; WhyNotUp() asks the
// daemon for the reason.
bool RemoteSession::BringUp() {
    pb::Ready reply;
    bool interrupted = false;
    const grpc::Status status = CancellableCall(
        pb::Empty{}, reply,
        [this](auto* c, const auto& q, auto* cq) { return stub_->PrepareAsyncBringUp(c, q, cq); },
        kBringUpBound, {}, interrupted);
    return status.ok() && reply.ready();
}

bool RemoteSession::WaitForBridge(std::chrono::nanoseconds bound) {
    pb::Duration request;
    request.set_ns(Nanos(bound));
    pb::Ready reply;
    bool interrupted = false;
    const grpc::Status status = CancellableCall(
        request, reply,
        [this](auto* c, const auto& q, auto* cq) {
            return stub_->PrepareAsyncWaitForBridge(c, q, cq);
        },
        bound + kWaitMargin, {}, interrupted);
    // The margin lets the daemon's own "not ready" arrive before the deadline does: a bound of 30
    // s gives the call 35 s.
    return status.ok() && reply.ready();
}

std::string RemoteSession::statusText() const {
    return State().status_text();
}
BridgeState RemoteSession::state() const {
    return FromWire(State().state());
}
bool RemoteSession::ready() const {
    return State().ready();
}
bool RemoteSession::bridgeGone() const {
    return State().gone();
}
std::string RemoteSession::BridgeCaption() const {
    return State().caption();
}
std::string RemoteSession::WhyNotUp() const {
    return State().why_not_up();
}
bool RemoteSession::sequenceRunning() const {
    return State().sequence_running();
}
bool RemoteSession::fineActive() const {
    return State().fine_active();
}
bool RemoteSession::traceFailed() const {
    return State().trace_failed();
}

std::chrono::nanoseconds RemoteSession::finePeriod() const {
    return Nanos(State().fine_period_ns());
}

std::string RemoteSession::chosenName() const {
    return State().chosen_name();
}

std::optional<usb::BridgeInfo> RemoteSession::chosen() const {
    const pb::SessionState state = State();
    if (!state.has_chosen()) return std::nullopt;
    return FromWire(state.chosen());
}

bool RemoteSession::Service() {
    // Reading the flag also resets it in one atomic step, so an event that arrives meanwhile isn't
    // lost. Several bridge events between two calls give a single true.
    return bridgeChanged_.exchange(false);
}

// ---- Registers ----

int32_t RemoteSession::ReadRegister(const Register& r, uint32_t& value) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::RegisterRef request;
    request.set_number(r.number);
    pb::RegisterValue reply;
    // A call that fails looks to the caller like a failed chip read, and `value` is written only
    // on RESULT_OK. The other single reads below follow the same rule.
    if (!stub_->ReadRegister(&context, request, &reply).ok()) return ERR_READ;
    if (reply.result() == RESULT_OK) value = reply.value();
    return reply.result();
}

int32_t RemoteSession::WriteRegister(const Register& r, uint32_t value, std::string_view name) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::RegisterWrite request;
    request.set_number(r.number);
    request.set_value(value);
    request.set_name(std::string(name));
    pb::Result reply;
    // ERR_WRITE here means that the call itself failed, and lastRefusal() has the message.
    // Otherwise the daemon's own result is returned, which can be an error too.
    if (Refused(stub_->WriteRegister(&context, request, &reply))) return ERR_WRITE;
    return reply.result();
}

void RemoteSession::ReadRegisters(std::span<RegisterRead> reads) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::RegisterReads request;
    for (const RegisterRead& read : reads) {
        auto* out = request.add_reads();
        out->set_number(read.registerNumber);
        out->set_byte_count(read.byteCount);
        out->set_value(read.value);
    }
    pb::RegisterReads reply;
    // Answers are matched to requests by position, so a reply of another length can't be trusted
    // for any row: three reads with two answers give three ERR_READ, and their values stay as they
    // were.
    const bool ok = stub_->ReadRegisters(&context, request, &reply).ok() &&
                    reply.reads_size() == static_cast<int>(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (!ok) {
            reads[i].result = ERR_READ;
            continue;
        }
        const auto& got = reply.reads(static_cast<int>(i));
        reads[i].result = got.result();
        if (got.result() == RESULT_OK) reads[i].value = got.value();
    }
}

std::vector<RegisterRow> RemoteSession::ReadRegisterTable() {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::RegisterTable reply;
    const bool ok = stub_->ReadRegisterTable(&context, pb::Empty{}, &reply).ok();
    std::vector<RegisterRow> rows;
    // The rows of the table this side knows, each with the daemon's read of it (a failed call
    // fails every row).
    for (const Register& r : kTableRegisters) {
        // A register that the reply doesn't list keeps this ERR_READ and 0. Rows are matched by
        // number, so the daemon may send them in another order or add ones unknown here.
        RegisterRow row{r, ERR_READ, 0};
        if (ok) {
            for (const auto& got : reply.rows()) {
                if (got.number() != r.number) continue;
                row.result = got.result();
                row.value = got.value();
                break;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

int32_t RemoteSession::ReadCounter(int32_t& counter) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::CounterValue reply;
    if (!stub_->ReadCounter(&context, pb::Empty{}, &reply).ok()) return ERR_READ;
    if (reply.result() == RESULT_OK) counter = reply.counter();
    return reply.result();
}

int32_t RemoteSession::ReadStatusBits(StatusBits& bits) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::StatusBitsValue reply;
    if (!stub_->ReadStatusBits(&context, pb::Empty{}, &reply).ok()) return ERR_READ;
    if (reply.result() == RESULT_OK) bits = FromWire(reply.bits());
    return reply.result();
}

// ---- The monitor ----

MonitorReading RemoteSession::ReadMonitor() {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::MonitorReading reply;
    // A failed call returns a default reading but leaves lastReading_ alone, so the last good one
    // stays available.
    if (!stub_->ReadMonitor(&context, pb::Empty{}, &reply).ok()) return MonitorReading{};
    MonitorReading reading = FromWire(reply);
    std::lock_guard guard(mutex_);
    lastReading_ = reading;
    return reading;
}

std::optional<MonitorReading> RemoteSession::lastReading() const {
    std::lock_guard guard(mutex_);
    return lastReading_;
}

// ---- Commands ----

int32_t RemoteSession::SetSpeed(const SpeedProfile& profile, uint8_t startCommand,
                                std::string_view name) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::SpeedRequest request;
    request.set_fl(profile.fl);
    request.set_fh(profile.fh);
    request.set_accel_time(profile.accelTime);
    request.set_decel_time(profile.decelTime);
    request.set_curve(profile.curve);
    request.set_start_command(startCommand);
    request.set_name(std::string(name));
    pb::Result reply;
    if (Refused(stub_->SetSpeed(&context, request, &reply))) return ERR_WRITE;
    return reply.result();
}

int32_t RemoteSession::MovePreset(uint8_t startCommand, int32_t amount, std::string_view name) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::PresetMove request;
    request.set_start_command(startCommand);
    request.set_amount(amount);
    request.set_name(std::string(name));
    pb::Result reply;
    if (Refused(stub_->MovePreset(&context, request, &reply))) return ERR_WRITE;
    return reply.result();
}

int32_t RemoteSession::MoveContinuous(uint8_t startCommand, int16_t direction,
                                      std::string_view name) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::ContinuousMove request;
    request.set_start_command(startCommand);
    request.set_direction(direction);
    request.set_name(std::string(name));
    pb::Result reply;
    if (Refused(stub_->MoveContinuous(&context, request, &reply))) return ERR_WRITE;
    return reply.result();
}

StopReport RemoteSession::StopChip(uint8_t code, std::string_view name, StopCheck check) {
    // Like the stop path in process, a stop runs even while a cancel is set.
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::StopRequest request;
    request.set_code(code);
    request.set_name(std::string(name));
    request.set_write_only(check == StopCheck::WriteOnly);
    pb::StopReport reply;
    const grpc::Status status = stub_->StopChip(&context, request, &reply);
    if (Refused(status)) {
        StopReport report;
        report.code = code;
        report.attempted = true;
        report.result = ERR_WRITE;
        // FAILED_PRECONDITION is taken as a refusal in the daemon's own words, which pass through
        // unchanged. Any other status is worded as a daemon that did not answer. Both carry
        // ERR_WRITE, so neither reads as a completed stop.
        report.why = status.error_code() == grpc::StatusCode::FAILED_PRECONDITION
                         ? status.error_message()
                         : Unanswered(status);
        return report;
    }
    return FromWire(reply);
}

void RemoteSession::ReportCommand(std::string_view name, int32_t result,
                                  std::optional<std::chrono::nanoseconds> at) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::CommandReport request;
    request.set_name(std::string(name));
    request.set_result(result);
    // has_at tells a missing time from a time of zero, which at_ns alone could not.
    request.set_has_at(at.has_value());
    if (at) request.set_at_ns(Nanos(*at));
    pb::Empty reply;
    stub_->ReportCommand(&context, request, &reply);
}

// ---- Waits ----

WaitOutcome RemoteSession::WaitForStop(std::chrono::nanoseconds bound,
                                       std::chrono::nanoseconds pause, const PollPause& extra) {
    pb::WaitRequest request;
    request.set_bound_ns(Nanos(bound));
    request.set_pause_ns(Nanos(pause));
    pb::WaitOutcome reply;
    bool interrupted = false;
    const auto began = clock_.Now();
    const grpc::Status status = CancellableCall(
        request, reply,
        [this](auto* c, const auto& q, auto* cq) {
            return stub_->PrepareAsyncWaitForStop(c, q, cq);
        },
        bound + kWaitMargin, extra, interrupted);
    // Tested before the status, because a cancelled call also ends with a status that is not OK
    // and would otherwise pass for a read error. The elapsed time comes from this side's clock, as
    // no outcome arrived from the daemon.
    if (interrupted) return WaitOutcome{RESULT_OK, false, true, clock_.Now() - began};
    if (!status.ok()) return WaitOutcome{ERR_READ, false, false, clock_.Now() - began};
    return FromWire(reply);
}

SequenceOutcome RemoteSession::RunSequence(std::chrono::nanoseconds pause, const PollPause& extra,
                                           std::chrono::nanoseconds bound) {
    pb::SequenceRequest request;
    request.set_pause_ns(Nanos(pause));
    request.set_bound_ns(Nanos(bound));
    pb::SequenceOutcome reply;
    bool interrupted = false;
    // Two waits and three writes: each wait has the bound.
    const grpc::Status status = CancellableCall(
        request, reply,
        [this](auto* c, const auto& q, auto* cq) {
            return stub_->PrepareAsyncRunSequence(c, q, cq);
        },
        2 * bound + kWaitMargin, extra, interrupted);
    SequenceOutcome outcome;
    if (interrupted) {
        // Where it stood is the daemon's to know; the steps' events went out on the stream.
        outcome.interrupted = true;
        outcome.step = SequenceStep::WaitOut;
        return outcome;
    }
    // An interrupted run has returned before this, so a cancel leaves lastRefusal() as it was. A
    // failed call brings no outcome from the daemon, so the step set here is a fixed choice.
    if (Refused(status)) {
        outcome.result = ERR_WRITE;
        outcome.step = SequenceStep::SetSpeed;
        return outcome;
    }
    return FromWire(reply);
}

// ---- Views ----

void RemoteSession::AddObserver(SessionObserver* observer) {
    std::lock_guard guard(observersMutex_);
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
        observers_.push_back(observer);
    }
}

void RemoteSession::RemoveObserver(SessionObserver* observer) {
    std::lock_guard guard(observersMutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void RemoteSession::RequestFinePace(bool wanted) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::FinePace request;
    request.set_wanted(wanted);
    pb::Empty reply;
    stub_->RequestFinePace(&context, request, &reply);
}

void RemoteSession::Note(std::string_view text) {
    grpc::ClientContext context;
    Prepare(context, kCallBound);
    pb::NoteText request;
    request.set_text(std::string(text));
    pb::Empty reply;
    stub_->Note(&context, request, &reply);
}

// ---- The ends ----

void RemoteSession::SetStopOnEnd(bool stop, uint8_t code) {
    std::lock_guard guard(mutex_);
    stopOnEnd_ = stop;
    endStopCode_ = code;
}

// Ends the session once; later calls return the same report. The report stays at its defaults when
// no stop was sent, because stopping was switched off, the lease was not held or the connection
// was gone.
StopReport RemoteSession::End() {
    bool stop = false;
    uint8_t code = CMD_STOP;
    {
        std::lock_guard guard(mutex_);
        if (ended_) return endReport_;
        // The values are copied so that the lock is free during the stop: StopChip records its
        // outcome through Refused, which takes mutex_ itself.
        stop = stopOnEnd_ && lease_.mine && connected_;
        code = endStopCode_;
    }
    StopReport report;
    if (stop) report = StopChip(code, {}, StopCheck::ReadStatus);
    // The stop goes first, while the lease is still held. The connection is asked about again
    // because it may have dropped during the stop, and a release would then only wait for its
    // deadline.
    if (connected()) ReleaseLease();
    {
        std::lock_guard guard(mutex_);
        if (watchContext_ != nullptr) watchContext_->TryCancel();
    }
    // Joined without the lock, since WatchLoop takes mutex_ on its way out and would otherwise
    // block forever. After this no more callbacks come from the stream.
    if (watchThread_.joinable()) watchThread_.join();
    std::lock_guard guard(mutex_);
    ended_ = true;
    endReport_ = report;
    return endReport_;
}

bool RemoteSession::ended() const {
    std::lock_guard guard(mutex_);
    return ended_;
}

}  // namespace vmx::service
