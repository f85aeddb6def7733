/*
 * Parses one line of text into a JsonObject in a single pass from left to right, then answers
 * typed lookups on the result. ParseJsonLine builds a Reader and calls its Object, which reads
 * keys with String and values with Value; they all move the one cursor at_ forward. A failure at
 * any depth comes back as nullopt and is passed straight up, so a partly filled object does not
 * reach the caller. The lookups on JsonObject do not throw for a missing key or a value of another
 * type, but give a fallback result.
 */
#include "tests/cli/json_line.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vmx::clitest {
namespace {

// Good for one parse, since at_ is not rewound. Whitespace between tokens is not skipped: {"a":1}
// parses, while a space after the colon ends up in Number, which finds no digit and fails.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<JsonObject> Object() {
        JsonObject object;
        if (!Take('{')) return std::nullopt;
        if (!Take('}')) {
            do {
                std::optional<std::string> key = String();
                // The repeated key is refused before its value is read. A comma leads back to
                // String, so {"a":1,} fails here on the closing brace.
                if (!key || !Take(':') || object.values.count(*key) != 0) return std::nullopt;
                std::optional<JsonValue> value = Value();
                if (!value) return std::nullopt;
                // The key is copied here first because the next line moves it away.
                object.keys.push_back(*key);
                object.values.emplace(std::move(*key), std::move(*value));
            } while (Take(','));
            if (!Take('}')) return std::nullopt;
        }
        // Bytes left over make the whole line invalid, a line end included, so the caller has to
        // strip it.
        if (at_ != text_.size()) return std::nullopt;
        return object;
    }

  private:
    bool Take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool TakeWord(std::string_view word) {
        // Value has checked that at_ is inside the text, so substr cannot throw, and it clamps
        // near the end. This matches a prefix: truex passes here and fails later, when Object
        // finds neither a comma nor a brace.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    std::optional<JsonValue> Value() {
        if (at_ >= text_.size()) return std::nullopt;
        if (text_[at_] == '"') {
            std::optional<std::string> s = String();
            if (!s) return std::nullopt;
            return JsonValue{std::move(*s)};
        }
        if (TakeWord("true")) return JsonValue{true};
        if (TakeWord("false")) return JsonValue{false};
        if (TakeWord("null")) return JsonValue{nullptr};
        return Number();
    }

    // Walks the grammar first and converts afterwards, because from_chars alone would also take
    // forms such as 01, inf or nan.
    std::optional<JsonValue> Number() {
        // JSON's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        const std::size_t begin = at_;
        Take('-');
        const auto digits = [this] {
            std::size_t n = 0;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_, ++n;
            return n;
        };
        const std::size_t first = at_;
        const std::size_t whole = digits();
        // first lies behind the sign, so -0.5 has whole == 1 and passes, while -01 has whole == 2
        // with a leading zero and is refused.
        if (whole == 0 || (whole > 1 && text_[first] == '0')) return std::nullopt;
        if (Take('.') && digits() == 0) return std::nullopt;
        if (Take('e') || Take('E')) {
            if (!Take('+')) Take('-');
            if (digits() == 0) return std::nullopt;
        }
        double value = 0.0;
        const auto [end, ec] = std::from_chars(text_.data() + begin, text_.data() + at_, value);
        // A number can fit the grammar and still fail here: 1e999 is out of range for a double.
        if (ec != std::errc{} || end != text_.data() + at_) return std::nullopt;
        return JsonValue{value};
    }

    std::optional<std::string> String() {
        if (!Take('"')) return std::nullopt;
        std::string s;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return s;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control bytes.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                s += c;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    s += e;
                    break;
                case 'n':
                    s += '\n';
                    break;
                case 't':
                    s += '\t';
                    break;
                case 'r':
                    s += '\r';
                    break;
                case 'b':
                    s += '\b';
                    break;
                case 'f':
                    s += '\f';
                    break;
                case 'u': {
                    if (at_ + 4 > text_.size()) return std::nullopt;
                    unsigned code = 0;
                    const char* digits = text_.data() + at_;
                    const auto [end, ec] = std::from_chars(digits, digits + 4, code, 16);
                    // from_chars stops at the first character that is no hex digit, so 12G4 gives
                    // 0x12 with end two short of the goal.
                    if (ec != std::errc{} || end != digits + 4) return std::nullopt;
                    at_ += 4;
                    if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;  // not printed
                    // As UTF-8.
                    if (code < 0x80) {
                        s += static_cast<char>(code);
                    } else if (code < 0x800) {
                        // Two bytes, for example 0xE9: the upper bits give 0xC3, the lower six
                        // give 0xA9.
                        s += static_cast<char>(0xC0 | (code >> 6));
                        s += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        // Three bytes, for example 0x20AC: 0xE2, 0x82, 0xAC.
                        s += static_cast<char>(0xE0 | (code >> 12));
                        s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        s += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        // The text ran out before the closing quote.
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

bool JsonObject::IsNull(const std::string& key) const {
    const auto it = values.find(key);
    return it != values.end() && std::holds_alternative<std::nullptr_t>(it->second);
}

std::string JsonObject::String(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<std::string>(it->second)) return {};
    return std::get<std::string>(it->second);
}

// NaN equals nothing, itself included, so an equality check on a missing number fails instead of
// matching a default such as 0.
double JsonObject::Number(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<double>(it->second)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return std::get<double>(it->second);
}

bool JsonObject::Bool(const std::string& key) const {
    const auto it = values.find(key);
    return it != values.end() && std::holds_alternative<bool>(it->second) &&
           std::get<bool>(it->second);
}

std::optional<JsonObject> ParseJsonLine(std::string_view line) {
    return Reader(line).Object();
}

}  // namespace vmx::clitest
