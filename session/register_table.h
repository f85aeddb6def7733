#pragma once
// Every register of the register table but COMMAND, read in one batch and shown as rows:
// number, name, width, mode, the value in hexadecimal and decimal and its named fields. The
// register window shows and copies these rows and vmx7804ctl's registers command prints them,
// so a rig script and the window always agree. Plain C++, no Qt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chip/register_access.h"
#include "chip/register_map.h"

namespace vmx {

// The registers the table shows, in the register table's order: all but the command register,
// which the buttons and the command-line tool write and which reads back nothing useful.
inline constexpr std::size_t kTableRegisterCount = kRegisterTable.size() - 1;
inline constexpr std::array<Register, kTableRegisterCount> kTableRegisters = [] {
    std::array<Register, kTableRegisterCount> shown{};
    std::size_t next = 0;
    for (const Register& r : kRegisterTable) {
        if (r.mode != RegisterMode::WriteOnly) shown[next++] = r;
    }
    return shown;
}();
static_assert([] {
    std::size_t writeOnly = 0;
    for (const Register& r : kRegisterTable) writeOnly += r.mode == RegisterMode::WriteOnly;
    return writeOnly == 1;
}());

// One row: the register and what its read brought.
struct RegisterRow {
    Register reg{};
    int32_t result = ERR_READ;  // of this row's read alone
    uint32_t value = 0;         // meaningful when result is 0
};

// One named field of a row: "condition" 7, "condition_name" "FL Const", "hz" 1000.
struct RegisterField {
    std::string key;
    std::string text;     // as the text line shows it after "key="
    bool number = false;  // JSON: written bare; otherwise as a string
};

// The rows of every table register in one batched read (the bridge link sends it as one
// exchange, or splits it into exchanges of its own when it is longer than one takes). Each
// row carries its own read's result. Call it under the session's lock.
std::vector<RegisterRow> ReadRegisterTable(RegisterAccess& access);

// The value columns: "0x" and two digits a byte ("0x07000000"); decimal, COUNTER signed.
std::string RegisterHexText(const RegisterRow& row);
std::string RegisterDecimalText(const RegisterRow& row);
// "read/write" or "read-only".
std::string_view RegisterModeText(RegisterMode mode);

// The named fields of a row. Speeds in Hz need the rate multiplier: it is taken from the
// RATE_MULT row of `table`, and the Hz fields are left out when that row failed or is absent.
// A failed read has no fields.
std::vector<RegisterField> DecodeRegisterFields(const RegisterRow& row,
                                                std::span<const RegisterRow> table);
// The fields as one text, "key=value" separated by spaces, a value with a space in quotes
// (condition_name="FL Const"); for a failed read, the failure:
// "read failed: ffffffff ERR_READ".
std::string RegisterFieldsText(const RegisterRow& row, std::span<const RegisterRow> table);

// The table as text lines: a heading, then one line a row with the columns aligned. The
// register window copies exactly these lines and vmx7804ctl registers prints them.
std::vector<std::string> FormatRegisterLines(std::span<const RegisterRow> table);
// One JSON object a row (for --json): number, name, width, mode, result, and for a read that
// succeeded value (the number), hex, decimal and fields (an object); for a failure, error.
std::vector<std::string> FormatRegisterJson(std::span<const RegisterRow> table);

// The one rule for a value written to a register, in every front end (vmx7804ctl's write,
// the Python module's write, the register window's cells):
// - a read-only register takes no value at all, whatever the text;
// - a value is a whole number in decimal ("4660") or hexadecimal with 0x ("0x1234"); the
//   window's Hex cell reads hexadecimal with or without its 0x ("1234" there is 0x1234);
// - it is the same number however it is written, and must be in the register's range:
//   0 to 2^(8 x width) - 1; COUNTER, the one signed register, also takes -2147483648 to -1,
//   written as its two's complement ("-16", "-0x10" and "0xfffffff0" are one word there);
// - a minus anywhere else is out of range, never a two's complement.
// The Python module takes ints: it passes an int's decimal text, so its range is the same.
// The error names the register and its range and echoes the number as it was read.
struct RegisterValueCheck {
    std::optional<uint32_t> value;  // the word to write, when the text is good
    std::string error;              // otherwise why not
};
enum class ValueDigits : unsigned char {
    DecimalOrHex,  // decimal, or hexadecimal with 0x
    Hex,           // hexadecimal, the 0x optional: the window's Hex cell
};
RegisterValueCheck ParseRegisterValue(const Register& r, std::string_view text,
                                      ValueDigits digits = ValueDigits::DecimalOrHex);
// Empty when the register takes writes, else why not ("STATUS is read-only: ...").
std::string CheckRegisterWritable(const Register& r);

}  // namespace vmx
