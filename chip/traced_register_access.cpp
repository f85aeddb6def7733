/*
 * Hands register reads and writes to an inner access and writes a text line about each one once
 * the inner call has returned, so the line can carry the result. Single accesses and batches all
 * end in Line, which builds the text in a local string and gives it to the stream in one piece.
 * Whatever writes to the stream then calls Flushed, the one place that looks at the stream's
 * state. A failing stream does not alter the results and values the caller gets, which come from
 * the inner access.
 */
#include "chip/traced_register_access.h"

#include <array>
#include <charconv>
#include <string>

#include "chip/result_names.h"
#include "text/outside_text.h"

namespace vmx {
namespace {

// Pads to minDigits but never cuts: 0x95f with 4 gives "095f", 0x12345 with 4 gives "12345". Eight
// digits hold any 32-bit value, so to_chars cannot run out of room and `ec` is not looked at.
void AppendHex(std::string& line, uint32_t value, int minDigits) {
    std::array<char, 8> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    const int count = static_cast<int>(end - digits.data());
    if (count < minDigits) line.append(static_cast<std::size_t>(minDigits - count), '0');
    line.append(digits.data(), end);
}

void AppendDecimal(std::string& line, long long value) {
    std::array<char, 24> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    line.append(digits.data(), end);
}

}  // namespace

// start_ calls the member now_, because the parameter has been moved from by then. This relies on
// now_ being declared before start_ in the class, as members are initialized in that order.
TracedRegisterAccess::TracedRegisterAccess(RegisterAccess& inner, std::ostream& out, TimeSource now)
    : inner_(inner), out_(out), now_(std::move(now)), start_(now_()) {
    out_ << "# time_us access register/width value result\n" << std::flush;
    Flushed();
}

void TracedRegisterAccess::Note(std::string_view text) {
    // A note quotes outside text (a part's serial and description, a file name): escaped, it
    // stays one comment line and cannot forge an access line.
    out_ << "# " << EscapeForTraceNote(text) << '\n' << std::flush;
    Flushed();
}

void TracedRegisterAccess::Flushed() {
    if (out_.good()) return;
    // Without the clear, a stream in a failed state would ignore all later output.
    out_.clear();  // try the next line again: a disk may have room once more
    if (failed_) return;
    // Set before the handler runs, so a handler that itself writes a note to the failing stream is
    // not called again from here.
    failed_ = true;
    if (onFailure_) onFailure_();
}

int32_t TracedRegisterAccess::ReadRegister(uint8_t registerNumber, uint16_t byteCount,
                                           uint32_t& value) {
    const auto at = now_();
    const int32_t result = inner_.ReadRegister(registerNumber, byteCount, value);
    Line(at, Kind::Read, registerNumber, byteCount, result == RESULT_OK ? &value : nullptr, result);
    return result;
}

int32_t TracedRegisterAccess::WriteRegister(uint8_t registerNumber, uint16_t byteCount,
                                            uint32_t value) {
    const auto at = now_();
    const int32_t result = inner_.WriteRegister(registerNumber, byteCount, value);
    // A write shows its value even when it failed, since the value was known beforehand; a failed
    // read passes null and gets "-".
    Line(at, Kind::Write, registerNumber, byteCount, &value, result);
    return result;
}

void TracedRegisterAccess::ReadRegisters(std::span<RegisterRead> reads) {
    const auto at = now_();
    inner_.ReadRegisters(reads);  // still one exchange for the link underneath
    for (const RegisterRead& read : reads) {
        Line(at, Kind::Read, read.registerNumber, read.byteCount,
             read.result == RESULT_OK ? &read.value : nullptr, read.result);
    }
}

void TracedRegisterAccess::Line(std::chrono::nanoseconds at, Kind kind, uint8_t registerNumber,
                                uint16_t byteCount, const uint32_t* value, int32_t result) {
    // Only the number decides the name. The width printed after it is the one the caller asked
    // for, not the table's.
    const auto known = FindRegister(registerNumber);
    std::string line;
    line.reserve(64);
    AppendDecimal(line, std::chrono::duration_cast<std::chrono::microseconds>(at - start_).count());
    if (kind == Kind::Read) {
        line += " read ";
    } else {
        line += registerNumber == reg::COMMAND.number ? " command " : " write ";
    }
    if (known) {
        line += known->name;
    } else {
        line += "0x";
        AppendHex(line, registerNumber, 2);
    }
    line += '/';
    AppendDecimal(line, byteCount);
    if (value != nullptr) {
        // Two digits per byte: 0x100 read from a 2-byte register prints as 0x0100.
        line += " 0x";
        // As many digits as the register has bytes; a value wider than the access shows whole.
        AppendHex(line, *value, 2 * (byteCount <= 4 ? byteCount : 4));
    } else {
        line += " -";
    }
    line += ' ';
    line += DescribeResult(result);
    line += '\n';
    out_ << line << std::flush;
    Flushed();
}

}  // namespace vmx
