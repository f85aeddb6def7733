/*
 * Reads a fixed set of chip registers into rows, turns the rows into text for people and programs,
 * and checks typed values before they are written. ReadRegisterTable makes the rows, and the
 * formatters take the whole table with each row, because some fields need a second register: a
 * speed in Hz needs RATE_MULT, and the port fields add limit inputs from STATUS.
 * DecodeRegisterFields is the shared step, so the line form and the JSON form show the same
 * fields. ParseRegisterValue goes the other way, from text to a register word or a refusal.
 * Nothing is kept between calls.
 */
#include "session/register_table.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "chip/conditions.h"
#include "chip/monitor_reading.h"
#include "chip/result_names.h"

namespace vmx {
namespace {

// The largest value a register of this many bytes holds: 1 gives 0xFF, 2 gives 0xFFFF. Four and up
// is a case of its own, since shifting a 32-bit value by 32 is undefined.
constexpr uint32_t WidthMask(uint8_t width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8u * width)) - 1u;
}

bool IsCounter(const Register& r) {
    return r.number == reg::COUNTER.number;
}

// Lower-case hex after 0x, padded with zeros to at least the given digits and never cut: 0x1f with
// 4 digits gives "0x001f", and 0 digits means no padding. The 16 characters hold any 64-bit value,
// so the conversion cannot run out of room and its error code is not looked at.
std::string Hex(uint64_t value, int digits) {
    std::array<char, 16> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, 16);
    std::string text(buffer.data(), end);
    if (static_cast<int>(text.size()) < digits) {
        text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    }
    return "0x" + text;
}

std::string Decimal(int64_t value) {
    std::array<char, 24> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), end);
}

// Hz with up to six significant digits, locale-free: 1200, 0.5, 171.429.
std::string Hertz(double hz) {
    std::array<char, 32> buffer{};
    // General format turns to an exponent once six digits cannot hold the whole part: 1234567
    // comes out as 1.23457e+06, which is still a valid JSON number.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), hz,
                                         std::chars_format::general, 6);
    return std::string(buffer.data(), end);
}

// The last member marks the text as a number. FormatRegisterJson writes such a field bare and
// quotes the others, so a text that is no JSON number must go through Text instead.
RegisterField Number(std::string key, int64_t value) {
    return RegisterField{std::move(key), Decimal(value), true};
}
RegisterField Bit(std::string key, uint32_t word, int bit) {
    return Number(std::move(key), (word >> bit) & 1u);
}
RegisterField Text(std::string key, std::string_view text) {
    return RegisterField{std::move(key), std::string(text), false};
}

// The value of a register elsewhere in the table, or nothing when it has no row or its read
// failed. Callers then leave out what depends on it, so a failed read's 0 is not taken for a real
// value.
std::optional<uint32_t> ValueOf(std::span<const RegisterRow> table, const Register& r) {
    for (const RegisterRow& row : table) {
        if (row.reg.number == r.number && row.result == RESULT_OK) return row.value;
    }
    return std::nullopt;
}

// The OP_MODE mode field by the moves that write it; other values by number.
std::string ModeName(uint32_t modeField) {
    // The direction bit is taken out before the switch, so each move needs one case for both
    // directions. The rest must match exactly; a value that fits no case gets "other" with no
    // direction.
    const bool minus = (modeField & OPMODE_MINUS) != 0;
    const char* direction = minus ? "-minus" : "-plus";
    switch (modeField & ~OPMODE_MINUS) {
        case OPMODE_CONTINUOUS:
            return std::string("continuous") + direction;
        case OPMODE_MODE_ONE:
            return std::string("mode-one") + direction;
        case OPMODE_PRESET:
            return std::string("preset") + direction;
        default:
            return "other";
    }
}

void AddOpModeFields(uint32_t value, std::vector<RegisterField>& fields) {
    const uint32_t mode = value & OPMODE_MODE_FIELD;
    // The hex text keeps the exact mode value, which the name beside it loses when it is "other".
    fields.push_back(Text("mode", Hex(mode, 2)));
    fields.push_back(Text("mode_name", ModeName(mode)));
    fields.push_back(Number("minus", (value & OPMODE_MINUS) != 0));
    fields.push_back(Number("s_curve", (value & OPMODE_SCURVE) != 0));
    // Bits 7 and 10 together: the driver gives the ramp-down point. Shown as bits, since a
    // hand-made write may set one without the other.
    fields.push_back(Bit("rampdown_bit7", value, 7));
    fields.push_back(Bit("rampdown_bit10", value, 10));
}

void AddStatusFields(uint32_t value, std::vector<RegisterField>& fields) {
    const StatusBits bits = StatusBitsFromRegisters(value, 0);
    fields.push_back(Number("condition", bits.condition));
    fields.push_back(Text("condition_name", ConditionName(bits.condition)));
    fields.push_back(Number("stp", bits.stp));
    fields.push_back(Number("org", bits.org));
    fields.push_back(Number("pel", bits.pel));
    fields.push_back(Number("mel", bits.mel));
    fields.push_back(Number("bits8to11", bits.bits8to11));
    fields.push_back(Number("bit31", bits.bit31));
    fields.push_back(Number("bit29", bits.bit29));
    fields.push_back(Number("bit23", bits.bit23));
    fields.push_back(Number("bit22", bits.bit22));
    fields.push_back(Number("bit20", bits.bit20));
    fields.push_back(Number("bit19", bits.bit19));
    fields.push_back(Number("bit16", bits.bit16));
    fields.push_back(Number("bit7", bits.bit7));
}

// The ports, then the limit inputs from the same read's STATUS, as the panel's port group
// shows them side by side.
void AddPortFields(uint32_t value, std::span<const RegisterRow> table,
                   std::vector<RegisterField>& fields) {
    constexpr std::array<const char*, 4> kPorts{"p0", "p1", "p2", "p3"};
    for (int port = 0; port < 4; ++port) {
        fields.push_back(Bit(kPorts[static_cast<std::size_t>(port)], value, port));
    }
    // A table without a good STATUS read still gives the four ports; the limit inputs are left
    // out, not shown as 0.
    if (const std::optional<uint32_t> status = ValueOf(table, reg::STATUS)) {
        fields.push_back(Bit("mel", *status, kStatusMelBit));
        fields.push_back(Bit("pel", *status, kStatusPelBit));
        fields.push_back(Bit("org", *status, kStatusOrgBit));
        fields.push_back(Bit("stp", *status, kStatusStpBit));
    }
}

// Adds the speed in Hz as count times the unit RATE_MULT sets: with a unit of 0.5 Hz, a count of
// 2400 gives 1200. Without a good RATE_MULT row no "hz" field is added, since the count alone does
// not tell the speed.
void AddSpeedFields(uint32_t count, std::span<const RegisterRow> table,
                    std::vector<RegisterField>& fields) {
    if (const std::optional<uint32_t> multiplier = ValueOf(table, reg::RATE_MULT)) {
        fields.push_back(RegisterField{"hz", Hertz(count * SpeedUnitHz(*multiplier)), true});
    }
}

// JSON string of ASCII text: the names and texts here are ASCII, but a quote or a control
// character is escaped all the same.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out += "0123456789abcdef"[(c >> 4) & 0xF];
            out += "0123456789abcdef"[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The range as both refusals of ParseRegisterValue quote it. A two-byte register gives "0 to 65535
// (0x0 to 0xffff)"; COUNTER is described by its signed range, with the raw word as a second way to
// write it.
std::string RangeText(const Register& r) {
    const uint32_t mask = WidthMask(r.width);
    const std::string raw = "0x0 to " + Hex(mask, 0);
    if (IsCounter(r)) return "-2147483648 to 2147483647, or its raw word " + raw;
    return "0 to " + Decimal(mask) + " (" + raw + ")";
}

}  // namespace

// Asks for all the registers in one ReadRegisters call, which fills in each entry's result and
// value. Rows come out in kTableRegisters order, one for each register even when its read failed;
// a failed row carries its result code and the value 0, so check the result before using the
// value.
std::vector<RegisterRow> ReadRegisterTable(RegisterAccess& access) {
    std::array<RegisterRead, kTableRegisterCount> reads{};
    for (std::size_t i = 0; i < kTableRegisterCount; ++i) reads[i] = ReadOf(kTableRegisters[i]);
    access.ReadRegisters(reads);
    std::vector<RegisterRow> rows;
    rows.reserve(kTableRegisterCount);
    for (std::size_t i = 0; i < kTableRegisterCount; ++i) {
        rows.push_back(RegisterRow{kTableRegisters[i], reads[i].result,
                                   reads[i].result == RESULT_OK ? reads[i].value : 0u});
    }
    return rows;
}

// Two digits for each byte of the register's width, so the text's length shows the width. The
// result is not checked here: a failed row would give zeros, which is why both formatters test it
// first.
std::string RegisterHexText(const RegisterRow& row) {
    return Hex(row.value & WidthMask(row.reg.width), 2 * row.reg.width);
}

// COUNTER is shown signed, so the word 0xFFFFFFFF reads -1; the other registers are shown unsigned
// within their width.
std::string RegisterDecimalText(const RegisterRow& row) {
    if (IsCounter(row.reg)) return Decimal(static_cast<int32_t>(row.value));
    return Decimal(row.value & WidthMask(row.reg.width));
}

std::string_view RegisterModeText(RegisterMode mode) {
    switch (mode) {
        case RegisterMode::ReadWrite:
            return "read/write";
        case RegisterMode::ReadOnly:
            return "read-only";
        case RegisterMode::WriteOnly:
            return "write-only";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn when a new mode is added without its text.
    return "read/write";
}

// Splits one row's value into named fields. The result is empty for a failed read and for a
// register with no case here, and callers must accept both. Pass the table the row came from, so
// that the speed unit and the limit inputs belong to the same read.
std::vector<RegisterField> DecodeRegisterFields(const RegisterRow& row,
                                                std::span<const RegisterRow> table) {
    std::vector<RegisterField> fields;
    if (row.result != RESULT_OK) return fields;
    const uint32_t value = row.value;
    switch (row.reg.number) {
        case reg::AUX_CONTROL.number:
            fields.push_back(Bit("bit0", value, 0));
            break;
        case reg::RATE_MULT.number:
            fields.push_back(RegisterField{"unit_hz", Hertz(SpeedUnitHz(value)), true});
            break;
        case reg::FL_SPEED.number:
        case reg::FH_SPEED.number:
            AddSpeedFields(value, table, fields);
            break;
        case reg::CURRENT_SPEED.number:
            // Only the masked bits are the count. The same mask must go into the Hz calculation,
            // or the register's other bits would inflate the speed.
            fields.push_back(Number("count", value & kCurrentSpeedMask));
            AddSpeedFields(value & kCurrentSpeedMask, table, fields);
            break;
        case reg::OP_MODE.number:
            AddOpModeFields(value, fields);
            break;
        case reg::STATUS.number:
            AddStatusFields(value, fields);
            break;
        case reg::PORT_STATUS.number:
            AddPortFields(value, table, fields);
            break;
        default:
            break;
    }
    return fields;
}

std::string RegisterFieldsText(const RegisterRow& row, std::span<const RegisterRow> table) {
    // A failure is plain text, not key=value pairs, so whoever splits the line into fields has to
    // look at the result first.
    if (row.result != RESULT_OK) return "read failed: " + DescribeResult(row.result);
    std::string text;
    for (const RegisterField& field : DecodeRegisterFields(row, table)) {
        if (!text.empty()) text += ' ';
        // Texts with a space in them are quoted, so the line splits at spaces into its fields.
        const bool quoted = !field.number && field.text.find(' ') != std::string::npos;
        text += field.key + '=' + (quoted ? JsonString(field.text) : field.text);
    }
    return text;
}

// Builds the table in two passes: all cells first, then the lines, because a column's width is
// known only after its longest cell. The heading is the first entry and counts towards the widths
// like a register's row. A failed read shows "-" for both values and its error in the last column.
std::vector<std::string> FormatRegisterLines(std::span<const RegisterRow> table) {
    struct Columns {
        std::string number, name, width, mode, hex, decimal, fields;
    };
    std::vector<Columns> lines;
    lines.push_back({"number", "name", "width", "mode", "hex", "decimal", "fields"});
    for (const RegisterRow& row : table) {
        const bool ok = row.result == RESULT_OK;
        lines.push_back({Hex(row.reg.number, 2), std::string(row.reg.name), Decimal(row.reg.width),
                         std::string(RegisterModeText(row.reg.mode)),
                         ok ? RegisterHexText(row) : "-", ok ? RegisterDecimalText(row) : "-",
                         RegisterFieldsText(row, table)});
    }
    // Six widths for seven columns: the fields come last and need no padding.
    std::array<std::size_t, 6> widths{};
    for (const Columns& c : lines) {
        const std::array<const std::string*, 6> cells{&c.number, &c.name, &c.width,
                                                      &c.mode,   &c.hex,  &c.decimal};
        for (std::size_t i = 0; i < cells.size(); ++i) {
            widths[i] = std::max(widths[i], cells[i]->size());
        }
    }
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const Columns& c : lines) {
        // The subtraction is unsigned and would wrap for a cell wider than its column. It cannot
        // here, since each width is the maximum over these same cells.
        const auto left = [](const std::string& s, std::size_t w) {
            return s + std::string(w - s.size(), ' ');
        };
        const auto right = [](const std::string& s, std::size_t w) {
            return std::string(w - s.size(), ' ') + s;
        };
        std::string line = left(c.number, widths[0]) + "  " + left(c.name, widths[1]) + "  " +
                           right(c.width, widths[2]) + "  " + left(c.mode, widths[3]) + "  " +
                           left(c.hex, widths[4]) + "  " + right(c.decimal, widths[5]);
        // The decimal column before this is aligned right, so a line without fields ends at its
        // last digit and has no trailing blanks.
        if (!c.fields.empty()) line += "  " + c.fields;
        out.push_back(std::move(line));
    }
    return out;
}

// One JSON object for each register, each a string of its own and not joined into an array.
// "result" is in every object; "value", "hex", "decimal" and "fields" appear only after a good
// read, and "error" only after a failed one. A register with nothing to decode still gets an empty
// "fields" object.
std::vector<std::string> FormatRegisterJson(std::span<const RegisterRow> table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const RegisterRow& row : table) {
        std::string line = "{\"number\":" + Decimal(row.reg.number) +
                           ",\"name\":" + JsonString(row.reg.name) +
                           ",\"width\":" + Decimal(row.reg.width) +
                           ",\"mode\":" + JsonString(RegisterModeText(row.reg.mode)) +
                           ",\"result\":" + Decimal(row.result);
        if (row.result == RESULT_OK) {
            const std::string decimal = RegisterDecimalText(row);
            // The same decimal text goes in twice, bare as "value" and quoted as "decimal", so
            // COUNTER is signed in both.
            line += ",\"value\":" + decimal + ",\"hex\":" + JsonString(RegisterHexText(row)) +
                    ",\"decimal\":" + JsonString(decimal) + ",\"fields\":{";
            bool first = true;
            for (const RegisterField& field : DecodeRegisterFields(row, table)) {
                if (!first) line += ',';
                first = false;
                line += JsonString(field.key) + ':' +
                        (field.number ? field.text : JsonString(field.text));
            }
            line += '}';
        } else {
            line += ",\"error\":" + JsonString("read failed: " + DescribeResult(row.result));
        }
        out.push_back(line + '}');
    }
    return out;
}

// An empty string means the register may be written, which includes write-only ones.
std::string CheckRegisterWritable(const Register& r) {
    if (r.mode != RegisterMode::ReadOnly) return {};
    return std::string(r.name) + " is read-only: it cannot be written";
}

// Turns typed text into the word to write, or gives an error and no value. Blanks at the ends, one
// sign and a 0x prefix are accepted, in that order, so "-0x10" is read as minus 16. A 0x prefix
// means hex whatever `digits` says; without one, `digits` decides, so "10" is 16 in a Hex cell and
// ten otherwise.
RegisterValueCheck ParseRegisterValue(const Register& r, std::string_view text,
                                      ValueDigits digits) {
    if (std::string error = CheckRegisterWritable(r); !error.empty()) {
        return RegisterValueCheck{std::nullopt, std::move(error)};
    }
    // Kept before trimming, because `text` is shortened step by step below and the refusal quotes
    // what was typed.
    const std::string_view typed = text;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    const auto bad = [&] {
        return RegisterValueCheck{std::nullopt, std::string(r.name) + ": '" + std::string(typed) +
                                                    "' is no number; it takes " + RangeText(r)};
    };
    std::string_view sign;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        sign = text.substr(0, 1);
        text.remove_prefix(1);
    }
    // More than two characters are needed, so a bare "0x" is not taken as a prefix. It then reads
    // as 0 with an x left over and is refused as no number.
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (prefixed) text.remove_prefix(2);
    const bool hex = prefixed || digits == ValueDigits::Hex;
    // from_chars would take a second sign or a blank-free "0x" tail; only digits may follow.
    if (text.empty() || text.front() == '-' || text.front() == '+') return bad();
    uint64_t magnitude = 0;
    // On overflow from_chars still moves past all the digits, so 99999999999999999999 passes the
    // test below and is refused as out of range, while "12z" stops at the z and is no number.
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, hex ? 16 : 10);
    if (end != text.data() + text.size() ||
        (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return bad();
    }
    // The number as read: a Hex cell's digits are shown with their 0x, so the refusal reads
    // the same as the command line's for the same number.
    const std::string asRead = std::string(sign) + (hex ? "0x" : "") + std::string(text);
    // The low end is held in 64 bits so that negating it below gives 2147483648 without overflow.
    // For the other registers it is 0, which refuses every negative number; "-0" does not count as
    // negative and is taken as 0.
    const int64_t low = IsCounter(r) ? std::numeric_limits<int32_t>::min() : 0;
    // The upper limit is the full width for COUNTER too, so its raw word is accepted: at four
    // bytes, 4294967295 and -1 give the same word.
    const uint64_t high = WidthMask(r.width);
    const bool negative = sign == "-" && magnitude != 0;
    const bool fits = ec == std::errc{} &&
                      (negative ? magnitude <= static_cast<uint64_t>(-low) : magnitude <= high);
    if (!fits) {
        return RegisterValueCheck{std::nullopt, std::string(r.name) + " takes " + RangeText(r) +
                                                    "; " + asRead + " is out of range"};
    }
    // COUNTER's negative values go as their two's complement, as the chip counts.
    const uint64_t word = negative ? (uint64_t{1} << 32) - magnitude : magnitude;
    // The cast loses nothing: a magnitude that fits is within the mask, and a negative one is at
    // most 2147483648, so -5 becomes 4294967291, or 0xFFFFFFFB.
    return RegisterValueCheck{static_cast<uint32_t>(word), {}};
}

}  // namespace vmx
