/*
 * Turns motion settings into a small flat JSON text and back, and makes them from the texts of
 * entry fields. Loading runs the text through FlatJsonReader, which hands over one member at a
 * time; KeyReader checks it and stores it in a copy of the profile, and the caller's profile
 * changes only once the whole text has been accepted. Saving goes the other way: ProfileValues
 * renders what is set and WriteProfile lays it out in the order of kProfileKeys. Frequencies and
 * times are kept as text beside their value, so the digits an operator typed survive a save and a
 * load.
 */
#include "session/profile.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <type_traits>

#include "text/text_conversions.h"

namespace vmx {
namespace {

// A profile is a dozen short lines; anything much larger is not one.
constexpr std::size_t kProfileSizeLimit = 64 * 1024;

// JSON's four blanks only. The field readers further down also skip vertical tab and form feed,
// which are a syntax error in a profile.
bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// A plain range test, so it depends on no locale and takes negative char values, which
// std::isdigit does not.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Adds the quotes but escapes nothing. That is enough for messages, and for the fixed choice
// words, the only text it puts into a saved profile.
std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

// One JSON value of the flat object, as it was written.
struct JsonValue {
    enum class Kind { String, Number, Boolean, Null, Object, Array } kind = Kind::Null;
    // The literal is kept instead of a double, so that Number can store the digits as written and
    // Amount can tell 1 from 1.0.
    std::string text;  // String: the decoded string; Number: the literal
    bool boolean = false;
};

// The names carry their article because WrongType sets them into a sentence: "a string where a
// number is expected".
std::string_view KindName(JsonValue::Kind kind) {
    switch (kind) {
        case JsonValue::Kind::String:
            return "a string";
        case JsonValue::Kind::Number:
            return "a number";
        case JsonValue::Kind::Boolean:
            return "true or false";
        case JsonValue::Kind::Null:
            return "null";
        case JsonValue::Kind::Object:
            return "an object";
        case JsonValue::Kind::Array:
            return "an array";
    }
    // Reached only by a value outside the enum.
    return "a value";
}

// A strict reader of one flat JSON object: members whose values are strings, numbers, true,
// false or null. A nested object or array is read as far as its kind, which is all a profile
// needs to refuse it.
class FlatJsonReader {
  public:
    // Holds a view only: the text must outlive the reader.
    explicit FlatJsonReader(std::string_view text) : text_(text) {}

    // Calls `member(key, value)` for each member in order; stops at the first false it returns.
    template <typename Member>
    bool Read(Member&& member) {
        SkipSpace();
        if (!Take('{')) return Fail("a profile is one JSON object, '{' expected");
        SkipSpace();
        // An empty object is good syntax and calls no member; ParseMembers then refuses it for the
        // missing "format".
        if (Take('}')) return End();
        for (;;) {
            SkipSpace();
            std::string key;
            // Also reached after a comma, so a trailing one as in {"amount": 1,} fails here, at
            // the closing brace.
            if (Peek() != '"') return Fail("a key in double quotes expected");
            if (!ReadString(key)) return false;
            SkipSpace();
            if (!Take(':')) return Fail("':' expected after the key " + Quoted(key));
            SkipSpace();
            JsonValue value;
            if (!ReadValue(value)) return false;
            // No Fail here: the callback has already put its reason in place through SetError, and
            // Fail would overwrite it with a syntax error.
            if (!member(key, value)) return false;
            SkipSpace();
            if (Take(',')) continue;
            if (Take('}')) return End();
            return Fail("',' or '}' expected");
        }
    }

    const std::string& error() const { return error_; }
    // The caller's error: a member refused, the text's syntax fine.
    void SetError(std::string error) {
        error_ = std::move(error);
        // ParseMembers tells a refused member from a syntax error by whether syntax_ is empty.
        syntax_.clear();
    }
    // For a syntax error, what was expected without its place ("a value expected").
    const std::string& syntax() const { return syntax_; }

  private:
    // At the end of the text this gives '\0', which matches no character the grammar looks for, so
    // callers need no bounds test of their own.
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool Take(char c) {
        // A NUL inside the text and the end of the text look alike to Peek; the second test keeps
        // at_ from moving past the end.
        if (Peek() != c || at_ >= text_.size()) return false;
        ++at_;
        return true;
    }
    void SkipSpace() {
        while (at_ < text_.size() && IsJsonSpace(text_[at_])) ++at_;
    }
    bool End() {
        SkipSpace();
        if (at_ != text_.size()) return Fail("nothing may follow the object");
        return true;
    }

    bool Fail(const std::string& what) {
        // Line and column of the place, counted from 1, for the engineer's editor.
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        error_ = "not JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                 ": " + what;
        syntax_ = what;
        return false;
    }

    // Reads most significant digit first: "00e9" gives 14, then 14 * 16 + 9 = 233. A wrong
    // character or the end of the text stops it on the spot, so the error points there.
    bool ReadHex4(uint32_t& code) {
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = Peek();
            uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return Fail("four hexadecimal digits expected after \\u");
            }
            code = code * 16 + digit;
            ++at_;
        }
        return true;
    }

    // Expects a code point up to 0x10FFFF that is no surrogate half; ReadString sees to both. For
    // example 0xE9 takes two bytes: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    static void AppendUtf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Must be called with at_ on the opening quote. Appends to `out` without clearing it, so
    // callers pass an empty string. Bytes from 0x80 up are copied as they stand.
    bool ReadString(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= text_.size()) return Fail("the string has no closing quote");
            const char c = text_[at_++];
            if (c == '"') return true;
            // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
            // there and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                --at_;
                return Fail("a control character inside a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            const char escape = Peek();
            // Steps on even at the end of the text, where Peek gave '\0'; that falls to the
            // default case, which takes the step back.
            ++at_;
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                    out += escape;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t code = 0;
                    if (!ReadHex4(code)) return false;
                    // Code points above 0xFFFF are written as two escapes, a high half and then a
                    // low one. The tests run left to right, so the second escape is read only when
                    // a backslash and a u follow, and a failure among its digits is reported as a
                    // lone surrogate too.
                    if (code >= 0xD800 && code < 0xDC00) {
                        uint32_t low = 0;
                        if (!Take('\\') || !Take('u') || !ReadHex4(low) || low < 0xDC00 ||
                            low >= 0xE000) {
                            return Fail("a lone surrogate in \\u escapes");
                        }
                        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10)
                        // + 0x200 = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return Fail("a lone surrogate in \\u escapes");
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    --at_;
                    return Fail("an unknown escape in a string");
            }
        }
    }

    // Checks the grammar and copies the literal; the value is worked out later by KeyReader, which
    // also judges length and range.
    bool ReadNumber(std::string& out) {
        const std::size_t start = at_;
        Take('-');
        // After a leading 0 the integer part is over. In 012 the reader stops at the 1, and Read
        // fails there because it wants a comma or a brace.
        if (Take('0')) {
            // JSON allows no leading zeros.
        } else if (IsDigit(Peek())) {
            while (IsDigit(Peek())) ++at_;
        } else {
            return Fail("a digit expected");
        }
        if (Take('.')) {
            if (!IsDigit(Peek())) return Fail("a digit expected after the decimal point");
            while (IsDigit(Peek())) ++at_;
        }
        // Stricter than SplitFieldNumber: a bare "2e" is an error here, while a field reads it as
        // 2.
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') ++at_;
            if (!IsDigit(Peek())) return Fail("a digit expected in the exponent");
            while (IsDigit(Peek())) ++at_;
        }
        out.assign(text_.substr(start, at_ - start));
        return true;
    }

    bool ReadWord(std::string_view word) {
        // A text that ends early gives a shorter piece, which cannot match. Letters after a full
        // match, as in "truex", are caught by Read when it looks for a comma or brace.
        if (text_.substr(at_, word.size()) != word) return Fail("a value expected");
        at_ += word.size();
        return true;
    }

    // The first character alone decides the kind. The kind is set before the rest is read, but
    // Read passes the value on only when this returns true.
    bool ReadValue(JsonValue& value) {
        const char c = Peek();
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            return ReadString(value.text);
        }
        if (c == '-' || IsDigit(c)) {
            value.kind = JsonValue::Kind::Number;
            return ReadNumber(value.text);
        }
        if (c == 't' || c == 'f') {
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = c == 't';
            return ReadWord(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            value.kind = JsonValue::Kind::Null;
            return ReadWord("null");
        }
        if (c == '{' || c == '[') {
            // at_ stays on the bracket, so Read could not go on from here. It does not have to:
            // KeyReader refuses these two kinds under every key.
            value.kind = c == '{' ? JsonValue::Kind::Object : JsonValue::Kind::Array;
            return true;  // refused by the key, whatever it holds
        }
        return Fail("a value expected");
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string error_;
    std::string syntax_;
};

// A choice key's words, by the enum's index.
constexpr std::array<std::string_view, 2> kStartModeWords{"fl", "ud"};
// The order ties the file to the enums both ways: ChoiceKey casts a word's index to the enum and
// ChoiceText indexes with the enum. Reordering either side would swap the meaning of profiles
// already saved.
constexpr std::array<std::string_view, 2> kStopModeWords{"stop", "sd_stop"};
constexpr std::array<std::string_view, 2> kDirectionWords{"plus", "minus"};

// The shortest text that reads back as `value`; JSON's number form for every finite value.
std::string ShortestText(double value) {
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so the conversion cannot run out of room and ec needs no test.
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), end);
}

// The parts of the number a field's reading takes from the start of `text`, as typed.
struct NumberParts {
    bool negative = false;
    // Views into the text that was split, which must outlive them.
    std::string_view integer, fraction, exponent;  // exponent: "e-05", its letter and sign kept
};

// Takes the longest number at the start and ignores the rest: " +07.50e-3x" gives integer "07",
// fraction "50" and exponent "e-3". No value is computed, so the digits stay as typed.
std::optional<NumberParts> SplitFieldNumber(std::string_view text) {
    // '\t' to '\r' are the character codes 9 to 13, which with the space make up the C locale's
    // white space.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    NumberParts parts;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) parts.negative = text[i++] == '-';
    const std::size_t integerStart = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    parts.integer = text.substr(integerStart, i - integerStart);
    if (i < text.size() && text[i] == '.') {
        const std::size_t fractionStart = ++i;
        while (i < text.size() && IsDigit(text[i])) ++i;
        parts.fraction = text.substr(fractionStart, i - fractionStart);
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "-" hold
    // no number.
    if (parts.integer.empty() && parts.fraction.empty()) return std::nullopt;
    // The exponent is the number's only when a digit follows its letter and sign.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t digits = j;
        while (j < text.size() && IsDigit(text[j])) ++j;
        // In "2e+" no digit follows, j equals digits, and the exponent stays empty: the number is
        // 2.
        if (j > digits) parts.exponent = text.substr(i, j - i);
    }
    return parts;
}

// The field's number in JSON's form with the field's own digits: the sign, digits, point and
// exponent as typed, with JSON's spelling where the reading is looser (no "+", no leading
// zeros, a 0 before a bare point, no point without digits after it). It reads back exactly the
// same number: only zeros that carry no value are added or dropped.
std::optional<std::string> JsonNumberOfField(std::string_view text) {
    const std::optional<NumberParts> parts = SplitFieldNumber(text);
    if (!parts) return std::nullopt;
    std::string json = parts->negative ? "-" : "";
    // "+007.50" gives "7.50" and "-.5" gives "-0.5". An integer part that is empty or all zeros
    // has no significant digit and becomes a single 0.
    const std::size_t significant = parts->integer.find_first_not_of('0');
    json += significant == std::string_view::npos ? std::string_view("0")
                                                  : parts->integer.substr(significant);
    // "5." has a point but no fraction, and JSON does not allow a bare point, so it is written as
    // 5.
    if (!parts->fraction.empty()) {
        json += '.';
        json += parts->fraction;
    }
    json += parts->exponent;
    return json;
}

// The text a field shows for a JSON number: the number itself when a field holds it (14
// characters), else the same number without the 0 before its point, as the operator would
// type it (".1234567890123" is saved as 0.1234567890123); none when neither fits.
std::optional<std::string> FieldTextOfJson(std::string_view json) {
    if (json.size() <= kFieldTextLimit) return std::string(json);
    const std::size_t zero = json.starts_with('-') ? 1 : 0;
    // Dropping the 0 saves one character, so a literal of 15 is the longest that can still fit:
    // "-0.123456789012" becomes "-.123456789012", which is 14.
    if (json.substr(zero, 2) != "0." || json.size() - 1 > kFieldTextLimit) return std::nullopt;
    std::string shorter(json);
    shorter.erase(zero, 1);
    return shorter;
}

// Checks one member and stores it. It keeps references to the key, the value and the profile, so
// it lives only for the one call in ParseMembers. A refused value leaves its target as it was.
class KeyReader {
  public:
    KeyReader(std::string_view key, const JsonValue& value, Profile& profile)
        : key_(key), value_(value), profile_(profile) {}

    // Empty when the key was taken, else why not (without the source).
    std::string Apply() {
        // A new key needs a branch here, a place in kProfileKeys, which the message below lists,
        // and an entry in ProfileValues at the same position.
        if (key_ == "format") return Format();
        if (key_ == "fl_hz") return Number(profile_.flHz);
        if (key_ == "fh_hz") return Number(profile_.fhHz);
        if (key_ == "acc_s") return Number(profile_.accS);
        if (key_ == "dec_s") return Number(profile_.decS);
        if (key_ == "s_curve") {
            if (value_.kind != JsonValue::Kind::Boolean) return WrongType("true or false");
            profile_.sCurve = value_.boolean;
            return {};
        }
        if (key_ == "start_mode") return ChoiceKey(profile_.startMode, kStartModeWords);
        if (key_ == "stop_mode") return ChoiceKey(profile_.stopMode, kStopModeWords);
        if (key_ == "direction") return ChoiceKey(profile_.direction, kDirectionWords);
        if (key_ == "amount") return Amount();
        std::string known;
        for (const std::string_view k : kProfileKeys) {
            if (!known.empty()) known += ", ";
            known += k;
        }
        return "unknown key " + Quoted(key_) + " (a profile has " + known + ")";
    }

  private:
    std::string Prefix() const { return "key " + Quoted(key_) + ": "; }
    std::string WrongType(std::string_view wanted) const {
        return Prefix() + std::string(KindName(value_.kind)) + " where " + std::string(wanted) +
               " is expected";
    }
    std::string TooLong() const {
        return Prefix() + "the number " + value_.text + " is " +
               std::to_string(value_.text.size()) + " characters long; a field reads " +
               std::to_string(kFieldTextLimit);
    }

    // Relies on ReadNumber having checked the literal: without a point or an exponent, only digits
    // and perhaps a minus are left.
    bool IsInteger() const { return value_.text.find_first_of(".eE") == std::string::npos; }

    // JSON has one kind of number: 1.0 and 1e0 are the number 1 as much as 1 is.
    std::string Format() {
        if (value_.kind != JsonValue::Kind::Number) {
            return WrongType("the number " + std::to_string(kProfileFormat));
        }
        if (ScanDouble(value_.text) != kProfileFormat) {
            return Prefix() + "format " + value_.text + " is not one this program reads (" +
                   std::to_string(kProfileFormat) + ")";
        }
        return {};
    }

    // The value is scanned from the field's text, not from the literal, so the two stored together
    // belong to each other. The length test does not replace the range test: 1e999 is short, valid
    // JSON, yet beyond a double.
    std::string Number(std::optional<FieldNumber>& target) {
        if (value_.kind != JsonValue::Kind::Number) return WrongType("a number");
        const std::optional<std::string> field = FieldTextOfJson(value_.text);
        if (!field) return TooLong();
        const double value = ScanDouble(*field);
        if (!std::isfinite(value)) return Prefix() + value_.text + " is out of range";
        target = FieldNumber{*field, value};
        return {};
    }

    template <typename Choice>
    std::string ChoiceKey(std::optional<Choice>& target,
                          const std::array<std::string_view, 2>& words) {
        // The words are compared exactly, so "FL" is refused where "fl" is expected.
        const std::string wanted = Quoted(words[0]) + " or " + Quoted(words[1]);
        if (value_.kind != JsonValue::Kind::String) return WrongType(wanted);
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (value_.text == words[i]) {
                target = static_cast<Choice>(i);
                return {};
            }
        }
        return Prefix() + Quoted(value_.text) + " is not " + wanted;
    }

    std::string Amount() {
        if (value_.kind != JsonValue::Kind::Number) return WrongType("a whole number");
        // Judged by spelling, not by value: 1.0 and 1e3 are refused here although "format" takes
        // 1.0.
        if (!IsInteger()) return Prefix() + value_.text + " is not a whole number of pulses";
        const std::string range = "-2147483648 to 2147483647";
        // JSON allows no leading zeros and the longest amount, -2147483648, has 11 characters, so
        // a literal over the limit must be out of range. What remains fits an int64_t easily.
        if (value_.text.size() > kFieldTextLimit) {
            return Prefix() + value_.text + " is out of range (" + range + ")";
        }
        const int64_t amount = ScanInteger(value_.text);
        // Compared in 64 bits, before the cast: 2147483648 would no longer be recognisable once
        // narrowed.
        if (amount < std::numeric_limits<int32_t>::min() ||
            amount > std::numeric_limits<int32_t>::max()) {
            return Prefix() + value_.text + " is out of range (" + range + ")";
        }
        profile_.amount = static_cast<int32_t>(amount);
        return {};
    }

    std::string_view key_;
    const JsonValue& value_;
    Profile& profile_;
};

// The quotes are part of the result because it goes into the JSON as it is. The choice must be 0
// or 1; the index is not checked.
template <typename Choice>
std::string ChoiceText(Choice choice, const std::array<std::string_view, 2>& words) {
    return Quoted(words[static_cast<std::size_t>(choice)]);
}

}  // namespace

namespace {

// `onlyKey`: a value given on its own, which must stay the one member beside "format".
bool ParseMembers(std::string_view text, std::string_view source, std::string_view onlyKey,
                  Profile& profile, std::string& error) {
    // Starts from the caller's values, so keys the text does not name keep what they had, and a
    // failure half way leaves the caller's profile untouched.
    Profile read = profile;
    FlatJsonReader reader(text);
    std::vector<std::string> seen;
    bool format = false;
    const bool ok = reader.Read([&](const std::string& key, const JsonValue& value) {
        // Checked before the value is applied, so a second value cannot silently replace the
        // first.
        for (const std::string& earlier : seen) {
            if (earlier == key) {
                reader.SetError("key " + Quoted(key) + " is given twice");
                return false;
            }
        }
        seen.push_back(key);
        format = format || key == "format";
        // The value was pasted into the text, so one like 1, "amount": 5 would bring a member of
        // its own. It is refused at that second key.
        if (!onlyKey.empty() && key != "format" && key != onlyKey) {
            reader.SetError("the value of " + Quoted(onlyKey) + " is not one JSON value");
            return false;
        }
        std::string refused = KeyReader(key, value, read).Apply();
        if (!refused.empty()) {
            reader.SetError(std::move(refused));
            return false;
        }
        return true;
    });
    if (!ok) {
        // A value on its own has no line and column of its own in the text made around it.
        const bool alone = !onlyKey.empty() && !reader.syntax().empty();
        error =
            std::string(source) + ": " +
            (alone ? "key " + Quoted(onlyKey) + ": the value is not JSON (" + reader.syntax() + ")"
                   : reader.error());
        return false;
    }
    // Tested after the whole object has been read, so "format" may stand anywhere in it.
    if (!format) {
        error = std::string(source) + ": key \"format\" is missing (a profile starts with " +
                "\"format\": " + std::to_string(kProfileFormat) + ")";
        return false;
    }
    profile = read;
    return true;
}

}  // namespace

bool ParseProfile(std::string_view text, std::string_view source, Profile& profile,
                  std::string& error) {
    // Some editors start a UTF-8 file with a byte-order mark; JSON's readers may skip it.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return ParseMembers(text, source, {}, profile, error);
}

bool LoadProfile(const std::string& path, Profile& profile, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::string text;
    std::array<char, 4096> chunk{};
    // The last read usually comes up short and fails, yet gcount still tells how much arrived. A
    // file of 10000 bytes comes as 4096, 4096 and 1808; the next read gets 0 and ends the loop.
    while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
        // Tested after each piece, so a huge or endless file is given up at most one chunk past
        // the limit. Exactly 64 KiB still passes.
        if (text.size() > kProfileSizeLimit) {
            error = path + ": is too large to be a profile (more than " +
                    std::to_string(kProfileSizeLimit / 1024) + " KiB)";
            return false;
        }
    }
    // Only bad() marks a read error here; reaching the end of the file sets the fail bit as well.
    if (file.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    return ParseProfile(text, path, profile, error);
}

// valueText is JSON, so a word needs its own quotes: key fl_hz with 500 adds the member "fl_hz":
// 500, while start_mode needs "fl" with the quotes. An empty text is reported as a value that is
// not JSON.
bool ParseProfileValue(std::string_view key, std::string_view valueText, std::string_view source,
                       Profile& profile, std::string& error) {
    // The key and value make a one-member object; "format" comes along so that the value alone
    // is judged.
    std::string text = "{\"format\": " + std::to_string(kProfileFormat) + ", \"";
    text += key;
    text += "\": ";
    text += valueText;
    text += '}';
    // Without this test the made text would hold "format" twice, and the message would complain of
    // a repetition the caller never wrote.
    if (key == "format") {
        error = std::string(source) + ": key \"format\" is not a setting";
        return false;
    }
    return ParseMembers(text, source, key, profile, error);
}

// The order must follow kProfileKeys, because WriteProfile walks the two lists in step. Settings
// without a value are skipped.
std::vector<std::pair<std::string, std::string>> ProfileValues(const Profile& profile) {
    std::vector<std::pair<std::string, std::string>> values;
    const auto number = [&](std::string_view key, const std::optional<FieldNumber>& n) {
        if (!n) return;
        const std::optional<std::string> json = JsonNumberOfField(n->text);
        // The digits as typed come first; the shortest form of the value stands in only when the
        // text holds no number.
        values.emplace_back(key, json ? *json : ShortestText(n->value));
    };
    number("fl_hz", profile.flHz);
    number("fh_hz", profile.fhHz);
    number("acc_s", profile.accS);
    number("dec_s", profile.decS);
    if (profile.sCurve) values.emplace_back("s_curve", *profile.sCurve ? "true" : "false");
    if (profile.startMode) {
        values.emplace_back("start_mode", ChoiceText(*profile.startMode, kStartModeWords));
    }
    if (profile.stopMode) {
        values.emplace_back("stop_mode", ChoiceText(*profile.stopMode, kStopModeWords));
    }
    if (profile.direction) {
        values.emplace_back("direction", ChoiceText(*profile.direction, kDirectionWords));
    }
    if (profile.amount) values.emplace_back("amount", AmountText(*profile.amount));
    return values;
}

std::string WriteProfile(const Profile& profile, std::vector<std::string>& leftOut) {
    const std::vector<std::pair<std::string, std::string>> values = ProfileValues(profile);
    std::string text = "{\n  \"format\": " + std::to_string(kProfileFormat);
    std::size_t next = 0;
    // Emptied first, so the list tells of this call alone.
    leftOut.clear();
    for (const std::string_view key : kProfileKeys) {
        if (key == "format") continue;
        // `next` moves on only at a match. A value out of the order of kProfileKeys would hold up
        // the ones behind it, and they would all land in leftOut. The comma goes in front of each
        // member because "format" always comes first.
        if (next < values.size() && values[next].first == key) {
            text += ",\n  \"" + values[next].first + "\": " + values[next].second;
            ++next;
        } else {
            leftOut.emplace_back(key);
        }
    }
    return text + "\n}\n";
}

bool SaveProfile(const std::string& path, const Profile& profile, std::vector<std::string>& leftOut,
                 std::string& error) {
    // Made before the file is opened, so leftOut is filled even when the file cannot be written.
    const std::string text = WriteProfile(profile, leftOut);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = path + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    file << text;
    // Closing flushes what is still buffered, so a full disk may show only now; the stream is
    // tested after it for that reason.
    file.close();
    if (!file) {
        error = path + ": cannot be written";
        return false;
    }
    return true;
}

// Accepts exactly the texts SplitFieldNumber finds a number in, and the two must stay alike:
// ProfileFromFields uses the result of JsonNumberOfField unchecked after this test.
bool FieldHasNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < text.size() && IsDigit(text[i])) return true;
    return i + 1 < text.size() && text[i] == '.' && IsDigit(text[i + 1]);
}

// A digit must come right after the blanks and the sign: "12 pulses" passes, ".5" does not.
bool FieldHasInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    return i < text.size() && IsDigit(text[i]);
}

std::string AmountText(int32_t amount) {
    return FormatDecimal(amount);
}

// Does not fail as a whole: a field that cannot be used is left unset and gets a line in `notes`,
// which is emptied first.
Profile ProfileFromFields(const ProfileFieldTexts& fields, std::vector<std::string>& notes) {
    Profile profile;
    notes.clear();
    const auto read = [](const std::string& text) {
        // Only the first kFieldTextLimit characters count, so a longer text is judged by its
        // beginning. The view points into the caller's field texts.
        return std::string_view(text).substr(0, kFieldTextLimit);
    };
    const auto number = [&](std::string_view key, const std::string& text,
                            std::optional<FieldNumber>& target) {
        const std::string_view field = read(text);
        if (!FieldHasNumber(field)) {
            notes.push_back(std::string(key) + " left out: the field holds no number");
            return;
        }
        const double value = ScanDouble(field);
        if (!std::isfinite(value)) {
            notes.push_back(std::string(key) + " left out: the field's number is out of range");
            return;
        }
        // Saved with the field's own digits; loaded back, the same text as far as the reading
        // took it.
        const std::optional<std::string> shown = FieldTextOfJson(*JsonNumberOfField(field));
        // JSON's form is at most one character longer than the field, through the 0 put before a
        // bare point, and FieldTextOfJson takes it off again: ".1234567890123" comes back
        // unchanged.
        target = FieldNumber{shown ? *shown : std::string(field), value};
    };
    number("fl_hz", fields.fl, profile.flHz);
    number("fh_hz", fields.fh, profile.fhHz);
    number("acc_s", fields.acc, profile.accS);
    number("dec_s", fields.dec, profile.decS);
    profile.sCurve = fields.sCurve;
    const auto choice = [&](std::string_view key, int index, auto& target) {
        // Whatever index stands for no selection, such as -1, must not reach the cast below.
        if (index != 0 && index != 1) {
            notes.push_back(std::string(key) + " left out: nothing is selected");
            return;
        }
        // The type is taken from the optional itself, so one lambda serves all three enums. Index
        // 0 or 1 has the same meaning as in the word tables.
        target = static_cast<std::remove_reference_t<decltype(*target)>>(index);
    };
    choice("start_mode", fields.startModeIndex, profile.startMode);
    choice("stop_mode", fields.stopModeIndex, profile.stopMode);
    choice("direction", fields.directionIndex, profile.direction);
    const std::string_view amount = read(fields.amount);
    if (!FieldHasInteger(amount)) {
        notes.push_back("amount left out: the field holds no number");
    } else {
        // The text was cut to the field limit above, so its digits fit an int64_t and the range
        // test sees the true number.
        const int64_t value = ScanInteger(amount);
        if (value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max()) {
            notes.push_back("amount left out: the field's number is out of range");
        } else {
            profile.amount = static_cast<int32_t>(value);
        }
    }
    return profile;
}

}  // namespace vmx
