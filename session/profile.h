#pragma once
// Speed profiles kept as small JSON files a bench engineer can keep in version control:
//
//   {"format": 1, "fl_hz": 100, "fh_hz": 1000, "acc_s": 0.5, "dec_s": 0.5, "s_curve": false,
//    "start_mode": "ud", "stop_mode": "stop", "direction": "plus", "amount": 5000}
//
// "format" is required and the number 1 (1.0 is the same JSON number); every other key may be
// left out, and a key left out keeps the caller's value (the panel's field, the command-line
// option's). A UTF-8 byte-order mark before the object is skipped. The panel reads its fields
// from their first 14 characters, so a number a field cannot hold is refused: the panel and
// vmx7804ctl always send the same values. A field's number is saved with the field's own
// digits, and a number such as 0.1234567890123 (15 characters) loads as the 14 a field holds,
// .1234567890123. Plain C++, no Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/register_map.h"

namespace vmx {

inline constexpr int kProfileFormat = 1;

// The panel's combo boxes, by item index.
enum class StartModeChoice : unsigned char { Fl = 0, Ud = 1 };
enum class StopModeChoice : unsigned char { Stop = 0, SdStop = 1 };
enum class DirectionChoice : unsigned char { Plus = 0, Minus = 1 };

// The bytes and direction the choices stand for, as the panel's buttons send them.
constexpr uint8_t StartCommandOf(StartModeChoice mode) {
    return mode == StartModeChoice::Fl ? CMD_START_FL : CMD_START_UD;
}
constexpr uint8_t StopCodeOf(StopModeChoice mode) {
    return mode == StopModeChoice::Stop ? CMD_STOP : CMD_SD_STOP;
}
constexpr int16_t DirectionOf(DirectionChoice direction) {
    return direction == DirectionChoice::Minus ? 1 : 0;
}

// A number for an edit field: the text the field shows (at most 14 characters: the file's own
// text when read, without the 0 before its point where 14 need it; the field's number as far
// as its reading takes it when made from the fields) and the value the field's reading gives.
struct FieldNumber {
    std::string text;
    double value = 0.0;
};

// A profile's keys; a key left out is empty.
struct Profile {
    std::optional<FieldNumber> flHz;
    std::optional<FieldNumber> fhHz;
    std::optional<FieldNumber> accS;
    std::optional<FieldNumber> decS;
    std::optional<bool> sCurve;
    std::optional<StartModeChoice> startMode;
    std::optional<StopModeChoice> stopMode;
    std::optional<DirectionChoice> direction;
    std::optional<int32_t> amount;
};

// The keys in the order the writer writes them, "format" first.
inline constexpr std::string_view kProfileKeys[] = {
    "format",  "fl_hz",      "fh_hz",     "acc_s",     "dec_s",
    "s_curve", "start_mode", "stop_mode", "direction", "amount"};

// Reads a profile's text. Every key present replaces that key of `profile`; on an error
// `profile` is left as it was and `error` says what is wrong, naming `source` (the file) and
// the key: not JSON, a key that is not a profile key, a value of the wrong type or out of
// range, a number no field can hold, "format" missing or not 1.
bool ParseProfile(std::string_view text, std::string_view source, Profile& profile,
                  std::string& error);
// Reads the file at `path` the same way; a file that cannot be read is an error too.
bool LoadProfile(const std::string& path, Profile& profile, std::string& error);

// One key's value as JSON text ("100", "true", "\"ud\""), with the same checks as in a file:
// for settings that keep each key on its own. `source` names where the value came from; an
// error names the key.
bool ParseProfileValue(std::string_view key, std::string_view valueText, std::string_view source,
                       Profile& profile, std::string& error);
// The keys present, each with its value as JSON text, in kProfileKeys order ("format" not
// among them).
std::vector<std::pair<std::string, std::string>> ProfileValues(const Profile& profile);

// The profile as a file's text: one key a line, the keys present only. `leftOut` gets the
// name of every key left out, in kProfileKeys order.
std::string WriteProfile(const Profile& profile, std::vector<std::string>& leftOut);
// Writes the file (made anew). False with `error` naming the file when it cannot be written.
bool SaveProfile(const std::string& path, const Profile& profile, std::vector<std::string>& leftOut,
                 std::string& error);

// What the panel's fields hold, as the operator left them: the edit fields' whole texts and the
// combo boxes' selected indexes (-1: nothing selected).
struct ProfileFieldTexts {
    std::string fl, fh, acc, dec, amount;
    bool sCurve = false;
    int startModeIndex = -1;
    int stopModeIndex = -1;
    int directionIndex = -1;
};

// The profile the fields give, read as the panel reads them for SetSpd and Inc (the first 14
// characters), each number kept as the field's text ("+5" and "5." as 5, ".5" as 0.5). A field
// with no number or an infinite one, an amount out of the 32-bit range or a combo box with
// nothing selected is left out; `notes` gets one line for each ("fh_hz left out: the field
// holds no number").
Profile ProfileFromFields(const ProfileFieldTexts& fields, std::vector<std::string>& notes);

// The field texts for a profile's numbers: the text kept, and the amount in decimal.
std::string AmountText(int32_t amount);

// Whether a field's text begins with a number as the field's reading takes it (white space,
// sign, digits with an optional point); false for a text the reading gives 0 for.
bool FieldHasNumber(std::string_view text);
// The same for an integer field (sign and digits): ".5" holds none.
bool FieldHasInteger(std::string_view text);

}  // namespace vmx
