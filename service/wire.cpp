/*
 * Turns the session's plain structs and enums into protobuf messages and back, with a ToWire and a
 * FromWire overload for each type. For a struct, ToWire fills a message the caller passes in and
 * FromWire builds a fresh value; enums are simply returned. Larger records lean on smaller
 * converters, as MonitorReading does for its StatusBits. Nothing is kept between calls, so a pair
 * agrees only while both halves handle the same fields: one added to a ToWire needs its line in
 * the matching FromWire.
 */
#include "service/wire.h"

namespace vmx::service {
namespace {

// Every 16-bit field of StatusBits, in its order, for both directions.
template <typename Bits, typename Visit>
void EachBit(Bits& bits, Visit visit) {
    // The three arguments of a line must name the same field. The visitors accept whichever getter
    // and setter they are given, so a mixed-up line could compile and swap two values silently. A
    // field without a line here is neither sent nor filled on arrival.
    visit(bits.p0, &pb::StatusBits::p0, &pb::StatusBits::set_p0);
    visit(bits.p1, &pb::StatusBits::p1, &pb::StatusBits::set_p1);
    visit(bits.p2, &pb::StatusBits::p2, &pb::StatusBits::set_p2);
    visit(bits.p3, &pb::StatusBits::p3, &pb::StatusBits::set_p3);
    visit(bits.bit31, &pb::StatusBits::bit31, &pb::StatusBits::set_bit31);
    visit(bits.stp, &pb::StatusBits::stp, &pb::StatusBits::set_stp);
    visit(bits.bit29, &pb::StatusBits::bit29, &pb::StatusBits::set_bit29);
    visit(bits.condition, &pb::StatusBits::condition, &pb::StatusBits::set_condition);
    visit(bits.bit23, &pb::StatusBits::bit23, &pb::StatusBits::set_bit23);
    visit(bits.bit22, &pb::StatusBits::bit22, &pb::StatusBits::set_bit22);
    visit(bits.org, &pb::StatusBits::org, &pb::StatusBits::set_org);
    visit(bits.bit20, &pb::StatusBits::bit20, &pb::StatusBits::set_bit20);
    visit(bits.bit19, &pb::StatusBits::bit19, &pb::StatusBits::set_bit19);
    visit(bits.pel, &pb::StatusBits::pel, &pb::StatusBits::set_pel);
    visit(bits.mel, &pb::StatusBits::mel, &pb::StatusBits::set_mel);
    visit(bits.bit16, &pb::StatusBits::bit16, &pb::StatusBits::set_bit16);
    visit(bits.bits8to11, &pb::StatusBits::bits8to11, &pb::StatusBits::set_bits8to11);
    visit(bits.bit7, &pb::StatusBits::bit7, &pb::StatusBits::set_bit7);
}

}  // namespace

// Bits deduces to a const struct here, so the walk can only read it; the getter goes unused.
void ToWire(const StatusBits& bits, pb::StatusBits& out) {
    EachBit(bits, [&out](const int16_t& field, auto, auto set) { (out.*set)(field); });
}

StatusBits FromWire(const pb::StatusBits& bits) {
    StatusBits out;
    EachBit(out, [&bits](int16_t& field, auto get, auto) {
        // protobuf has no 16-bit integer type, so the getter's wider value is narrowed here. What
        // ToWire sent came from an int16_t and fits.
        field = static_cast<int16_t>((bits.*get)());
    });
    return out;
}

void ToWire(const MonitorReading& reading, pb::MonitorReading& out) {
    // Each result code travels beside its value, and the value is copied even when the code
    // reports a failure, so a receiver has to check the code first.
    out.set_status_result(reading.statusResult);
    out.set_status(reading.status);
    out.set_counter_result(reading.counterResult);
    out.set_counter(reading.counter);
    out.set_speed_result(reading.speedResult);
    out.set_speed(reading.speed);
    out.set_bits_result(reading.bitsResult);
    // mutable_bits() creates the nested message when it is absent, so a reading is sent with one
    // whatever bitsResult says.
    ToWire(reading.bits, *out.mutable_bits());
}

MonitorReading FromWire(const pb::MonitorReading& reading) {
    MonitorReading out;
    out.statusResult = reading.status_result();
    out.status = reading.status();
    out.counterResult = reading.counter_result();
    out.counter = reading.counter();
    out.speedResult = reading.speed_result();
    out.speed = reading.speed();
    out.bitsResult = reading.bits_result();
    out.bits = FromWire(reading.bits());
    return out;
}

void ToWire(const usb::BridgeInfo& info, pb::Bridge& out) {
    out.set_serial(info.serial);
    out.set_description(info.description);
    out.set_path(info.path);
    out.set_vendor_id(info.vendorId);
    out.set_product_id(info.productId);
    // Only the two refusals are tested for; any other access goes out as ACCESS_OK.
    out.set_access(info.access == usb::BridgeAccess::Busy           ? pb::ACCESS_BUSY
                   : info.access == usb::BridgeAccess::NoPermission ? pb::ACCESS_NO_PERMISSION
                                                                    : pb::ACCESS_OK);
    out.set_manufacturer(info.manufacturer);
}

usb::BridgeInfo FromWire(const pb::Bridge& info) {
    usb::BridgeInfo out;
    out.serial = info.serial();
    out.description = info.description();
    out.path = info.path();
    // The cast keeps the low 16 bits: 0x0403 comes through unchanged, while 0x10403 would also
    // become 0x0403.
    out.vendorId = static_cast<uint16_t>(info.vendor_id());
    out.productId = static_cast<uint16_t>(info.product_id());
    out.access = info.access() == pb::ACCESS_BUSY            ? usb::BridgeAccess::Busy
                 : info.access() == pb::ACCESS_NO_PERMISSION ? usb::BridgeAccess::NoPermission
                                                             : usb::BridgeAccess::Ok;
    out.manufacturer = info.manufacturer();
    return out;
}

pb::BridgeState ToWire(BridgeState state) {
    switch (state) {
        case BridgeState::NotUp:
            return pb::BRIDGE_NOT_UP;
        case BridgeState::Ready:
            return pb::BRIDGE_READY;
        case BridgeState::Missing:
            return pb::BRIDGE_MISSING;
        case BridgeState::Gone:
            return pb::BRIDGE_GONE;
        case BridgeState::Failed:
            return pb::BRIDGE_FAILED;
    }
    // Reached only by a value that matches no case. The switch has no default, which lets a
    // compiler warn when a new enumerator lacks its case.
    return pb::BRIDGE_NOT_UP;
}

BridgeState FromWire(pb::BridgeState state) {
    switch (state) {
        case pb::BRIDGE_READY:
            return BridgeState::Ready;
        case pb::BRIDGE_MISSING:
            return BridgeState::Missing;
        case pb::BRIDGE_GONE:
            return BridgeState::Gone;
        case pb::BRIDGE_FAILED:
            return BridgeState::Failed;
        // Takes BRIDGE_NOT_UP as well as any number without a case above, so an unfamiliar state
        // reads as a bridge that is not up.
        default:
            return BridgeState::NotUp;
    }
}

void ToWire(const BridgeEvent& event, pb::BridgeEvent& out) {
    out.set_kind(event.kind == BridgeEvent::Kind::Gone   ? pb::BridgeEvent::GONE
                 : event.kind == BridgeEvent::Kind::Back ? pb::BridgeEvent::BACK
                                                         : pb::BridgeEvent::BROUGHT_UP);
    out.set_ready(event.ready);
    out.set_status_text(event.statusText);
}

BridgeEvent FromWire(const pb::BridgeEvent& event) {
    BridgeEvent out;
    // BroughtUp is the fallback: a kind that is neither GONE nor BACK arrives as BroughtUp.
    out.kind = event.kind() == pb::BridgeEvent::GONE   ? BridgeEvent::Kind::Gone
               : event.kind() == pb::BridgeEvent::BACK ? BridgeEvent::Kind::Back
                                                       : BridgeEvent::Kind::BroughtUp;
    out.ready = event.ready();
    out.statusText = event.status_text();
    return out;
}

// StopReport::Text() is worked out from attempted, confirmed, why and result. All four cross, so
// the receiver can form the same sentence itself.
void ToWire(const StopReport& report, pb::StopReport& out) {
    out.set_code(report.code);
    out.set_attempted(report.attempted);
    out.set_result(report.result);
    out.set_brought_back(report.broughtBack);
    out.set_status_read(report.statusRead);
    out.set_condition(report.condition);
    out.set_confirmed(report.confirmed);
    out.set_why(report.why);
}

StopReport FromWire(const pb::StopReport& report) {
    StopReport out;
    out.code = static_cast<uint8_t>(report.code());
    out.attempted = report.attempted();
    out.result = report.result();
    out.broughtBack = report.brought_back();
    out.statusRead = report.status_read();
    // Says something about the chip only when statusRead is true; StopChip leaves it at its
    // initial value otherwise.
    out.condition = static_cast<int16_t>(report.condition());
    out.confirmed = report.confirmed();
    out.why = report.why();
    return out;
}

void ToWire(const WaitOutcome& outcome, pb::WaitOutcome& out) {
    out.set_result(outcome.result);
    out.set_timed_out(outcome.timedOut);
    out.set_interrupted(outcome.interrupted);
    out.set_took_ns(Nanos(outcome.took));
}

WaitOutcome FromWire(const pb::WaitOutcome& outcome) {
    // Filled by position, so this order must follow the members of WaitOutcome. The two bools side
    // by side could be swapped without a compile error.
    return WaitOutcome{outcome.result(), outcome.timed_out(), outcome.interrupted(),
                       Nanos(outcome.took_ns())};
}

void ToWire(const SequenceOutcome& outcome, pb::SequenceOutcome& out) {
    out.set_result(outcome.result);
    out.set_timed_out(outcome.timedOut);
    // The step crosses as its bare number, so reordering SequenceStep changes what a peer built
    // with the old order understands.
    out.set_step(static_cast<int32_t>(outcome.step));
    out.set_interrupted(outcome.interrupted);
}

SequenceOutcome FromWire(const pb::SequenceOutcome& outcome) {
    SequenceOutcome out;
    out.result = outcome.result();
    out.timedOut = outcome.timed_out();
    const int32_t step = outcome.step();
    // Checked before the cast, so that a number outside 0 to Done becomes Done instead of a step
    // with no name. This relies on Done being the highest enumerator.
    out.step = step >= 0 && step <= static_cast<int32_t>(SequenceStep::Done)
                   ? static_cast<SequenceStep>(step)
                   : SequenceStep::Done;
    out.interrupted = outcome.interrupted();
    return out;
}

}  // namespace vmx::service
