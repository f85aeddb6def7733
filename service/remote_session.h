#pragma once
// The session served by vmx7804d, as the same public face as the session in this process: a
// front end takes a Session& and runs unchanged on either. Each operation is one call of the
// service with the same result codes, texts and records; the daemon owns the bridge, its
// bring-up, its re-plug and its monitor.
//
// What differs, and why:
// - Observers are fed from the client's Watch stream on a thread of this object, not on the
//   thread that made the call, and a little after the call that caused the event returned (the
//   panel marshals them to its GUI thread). They see every client's readings, polls, commands
//   and bridge events; readings at the monitor period this client asked for (every one while
//   it asked for the fine pace), none when it asked for neither. Times (`at`) are the daemon's
//   steady clock.
// - Writes to the chip need the control lease: the first write takes it when it is free; while
//   another client holds it a write returns ERR_WRITE (or the wait's and sequence's failure)
//   and lastRefusal() says who holds it. A stop (0x31, 0x32) always goes through.
// - Cancel() ends a wait, a sequence or a bring-up in the daemon within a few ms: the call in
//   flight is cancelled, and the daemon's wait sees its call cancelled at its next slice.
// - End() runs the stop-on-end (when set, and only while this client holds the lease: an
//   observer's end leaves the controller's move alone), then releases the lease and ends the
//   Watch stream. A client whose connection ends without End (a crash, a kill) has the chip
//   stopped by the daemon when it held the lease.
// - Service() and FineTick() look for nothing themselves: the daemon services its bridge and
//   takes the fine readings; Service() says whether a bridge event came since the last call.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "usb/clock.h"
#include "vmx7804/v1/session.grpc.pb.h"

namespace vmx::service {

struct RemoteOptions {
    std::string programName = "vmx7804";  // the client's claim in the daemon's log and lease
    bool stopOnEnd = true;
    // The shared monitor's period this client asks for: its stream carries a reading this
    // often; 0: none (but the fine readings, when it asked for the fine pace).
    std::chrono::nanoseconds monitorPeriod{0};
    // How long the constructor waits for the daemon to accept the Watch stream.
    std::chrono::nanoseconds attachBound = std::chrono::seconds(5);
};

// The lease as this client sees it.
struct LeaseInfo {
    bool held = false;   // some client holds it
    bool mine = false;   // this one does
    std::string holder;  // "uid 1000, vmx7804ctl pid 4242, since 10:02:03"
    std::string why;     // of the last change: "taken", "taken over by ...", "released", ...
};

class RemoteSession final : public Session {
  public:
    // A channel to a daemon's Unix socket, with the keep-alive the daemon expects.
    static std::shared_ptr<grpc::Channel> ChannelTo(const std::string& socketPath);
    // The arguments of every channel to a daemon: the keep-alive it expects, a connection of
    // the channel's own.
    static grpc::ChannelArguments ChannelArguments();

    // Opens the Watch stream and waits up to options.attachBound for the daemon's first event.
    RemoteSession(std::shared_ptr<grpc::Channel> channel, RemoteOptions options = {});
    ~RemoteSession() override;  // End()
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // Whether the daemon accepted this client; when not, why (the call's status text, such as
    // the daemon's refusal of the user).
    bool attached() const;
    std::string attachError() const;
    // Whether the Watch stream still runs (false: the daemon went or dropped this client).
    bool connected() const;

    // ---- The lease ----
    LeaseInfo lease() const;
    // Takes the lease when free; with `takeOver`, from another holder of the same user (or any,
    // as root). False with the daemon's message in `error`.
    bool TakeLease(bool takeOver, std::string& error);
    void ReleaseLease();
    // Told of every change of the lease, on the Watch thread.
    void SetLeaseListener(std::function<void(const LeaseInfo&)> listener);
    // Why the last write was refused ("the rig is controlled by ..."), empty after one that
    // went through.
    std::string lastRefusal() const override;
    std::string leaseHolder() const override;
    // The shared monitor's period this client asks for from now on.
    void SetMonitorPeriod(std::chrono::nanoseconds period);

    // ---- Session ----
    std::vector<usb::BridgeInfo> ListBridges() override;
    bool BringUp() override;
    bool WaitForBridge(std::chrono::nanoseconds bound) override;
    std::string statusText() const override;
    BridgeState state() const override;
    bool ready() const override;
    bool bridgeGone() const override;
    std::string BridgeCaption() const override;
    std::optional<usb::BridgeInfo> chosen() const override;
    std::string chosenName() const override;
    std::string WhyNotUp() const override;
    bool Service() override;

    int32_t ReadRegister(const Register& r, uint32_t& value) override;
    int32_t WriteRegister(const Register& r, uint32_t value, std::string_view name) override;
    void ReadRegisters(std::span<RegisterRead> reads) override;
    std::vector<RegisterRow> ReadRegisterTable() override;
    int32_t ReadCounter(int32_t& counter) override;
    int32_t ReadStatusBits(StatusBits& bits) override;

    MonitorReading ReadMonitor() override;
    std::optional<MonitorReading> lastReading() const override;

    int32_t SetSpeed(const SpeedProfile& profile, uint8_t startCommand,
                     std::string_view name) override;
    int32_t MovePreset(uint8_t startCommand, int32_t amount, std::string_view name) override;
    int32_t MoveContinuous(uint8_t startCommand, int16_t direction, std::string_view name) override;
    StopReport StopChip(uint8_t code, std::string_view name,
                        StopCheck check = StopCheck::ReadStatus) override;
    void ReportCommand(std::string_view name, int32_t result,
                       std::optional<std::chrono::nanoseconds> at = std::nullopt) override;

    WaitOutcome WaitForStop(std::chrono::nanoseconds bound, std::chrono::nanoseconds pause,
                            const PollPause& extra = {}) override;
    SequenceOutcome RunSequence(std::chrono::nanoseconds pause = std::chrono::nanoseconds{0},
                                const PollPause& extra = {},
                                std::chrono::nanoseconds bound = kSequenceWaitBound) override;
    bool sequenceRunning() const override;

    void AddObserver(SessionObserver* observer) override;
    void RemoveObserver(SessionObserver* observer) override;
    void RequestFinePace(bool wanted) override;
    bool FineTick() override { return false; }
    bool fineActive() const override;
    std::chrono::nanoseconds finePeriod() const override;

    void SetStopOnEnd(bool stop, uint8_t code = CMD_STOP) override;
    StopReport End() override;
    bool ended() const override;

    void Cancel() override { cancelled_.store(true); }
    void ClearCancel() override { cancelled_.store(false); }
    bool cancelled() const override { return cancelled_.load(); }
    std::atomic<bool>& cancelFlag() override { return cancelled_; }

    usb::Clock& clock() const override { return clock_; }
    void Note(std::string_view text) override;
    bool traceFailed() const override;

  private:
    using Stub = ::vmx7804::v1::Session::Stub;
    void Prepare(grpc::ClientContext& context, std::chrono::nanoseconds bound) const;
    ::vmx7804::v1::SessionState State() const;
    // Runs a call of the async stub, cancelling it once this session's cancel or `extra` says
    // so; `interrupted` tells whether it did.
    template <typename Request, typename Reply, typename Start>
    grpc::Status CancellableCall(const Request& request, Reply& reply, Start start,
                                 std::chrono::nanoseconds bound, const PollPause& extra,
                                 bool& interrupted);
    // A write's status as the face's result: RESULT_OK's path, or ERR_WRITE with the refusal.
    bool Refused(const grpc::Status& status);
    void WatchLoop(std::unique_ptr<grpc::ClientContext> context, int64_t periodNs);
    void Dispatch(const ::vmx7804::v1::Event& event);

    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<Stub> stub_;
    RemoteOptions options_;
    mutable usb::SteadyClock clock_;
    std::atomic<bool> cancelled_{false};
    std::string pid_;
    std::string host_;

    mutable std::mutex mutex_;
    std::condition_variable attachedChanged_;
    bool attachDone_ = false;
    bool attached_ = false;
    bool connected_ = false;
    std::string attachError_;
    LeaseInfo lease_;
    std::function<void(const LeaseInfo&)> leaseListener_;
    std::string lastRefusal_;
    std::optional<MonitorReading> lastReading_;
    bool stopOnEnd_ = true;
    uint8_t endStopCode_ = CMD_STOP;
    bool ended_ = false;
    StopReport endReport_;
    std::atomic<bool> bridgeChanged_{false};

    std::recursive_mutex observersMutex_;
    std::vector<SessionObserver*> observers_;

    grpc::ClientContext* watchContext_ = nullptr;  // guarded by mutex_
    std::thread watchThread_;
};

}  // namespace vmx::service
