/*
 * Declares the overloads that carry session records over the socket, chosen by argument type, so
 * calling code uses the same two names throughout. Durations cross as plain integers through the
 * two Nanos helpers, which undo each other.
 */
#pragma once
// The session's records as the service's messages and back, field for field, so that both
// sides of the socket hold the same values.

#include <chrono>
#include <cstdint>

#include "chip/monitor_reading.h"
#include "chip/records.h"
#include "chip/sequence.h"
#include "session/session.h"
#include "usb/device.h"
#include "vmx7804/v1/session.pb.h"

namespace vmx::service {

namespace pb = ::vmx7804::v1;

// out is written in place, so it can be a message nested in a larger one, as MonitorReading's bits
// are.
void ToWire(const StatusBits& bits, pb::StatusBits& out);
StatusBits FromWire(const pb::StatusBits& bits);

void ToWire(const MonitorReading& reading, pb::MonitorReading& out);
MonitorReading FromWire(const pb::MonitorReading& reading);

void ToWire(const usb::BridgeInfo& info, pb::Bridge& out);
usb::BridgeInfo FromWire(const pb::Bridge& info);

// An enum has no message to fill, so both directions return it.
pb::BridgeState ToWire(BridgeState state);
BridgeState FromWire(pb::BridgeState state);

void ToWire(const BridgeEvent& event, pb::BridgeEvent& out);
BridgeEvent FromWire(const pb::BridgeEvent& event);

void ToWire(const StopReport& report, pb::StopReport& out);
StopReport FromWire(const pb::StopReport& report);

void ToWire(const WaitOutcome& outcome, pb::WaitOutcome& out);
WaitOutcome FromWire(const pb::WaitOutcome& outcome);

void ToWire(const SequenceOutcome& outcome, pb::SequenceOutcome& out);
SequenceOutcome FromWire(const pb::SequenceOutcome& outcome);

// The count is signed and exact: 1.5 ms becomes 1500000, and the overload below turns that back
// into 1.5 ms.
inline int64_t Nanos(std::chrono::nanoseconds duration) {
    return duration.count();
}
inline std::chrono::nanoseconds Nanos(int64_t count) {
    return std::chrono::nanoseconds{count};
}

}  // namespace vmx::service
