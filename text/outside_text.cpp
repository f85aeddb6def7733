#include "text/outside_text.h"

#include <array>

namespace vmx {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

void AppendBytesEscaped(std::string& out, std::string_view bytes) {
    for (const char c : bytes) AppendByteEscape(out, static_cast<unsigned char>(c));
}

bool IsC1(uint32_t code) {
    return code >= 0x80 && code <= 0x9F;
}
bool IsLineSeparator(uint32_t code) {
    return code == 0x2028 || code == 0x2029;
}
bool IsBidiControl(uint32_t code) {
    return code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// What a place escapes beyond the backslash, C0, DEL, C1 and bytes that are no UTF-8, which
// every place for people escapes.
struct Escapes {
    bool lineSeparators = false;
    bool bidiControls = false;

    bool Escaped(uint32_t code) const {
        return IsC1(code) || (lineSeparators && IsLineSeparator(code)) ||
               (bidiControls && IsBidiControl(code));
    }
};

std::string Escaped(std::string_view text, Escapes escapes) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        std::size_t used = 1;
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            AppendByteEscape(out, byte);
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else if (const Utf8Char c = DecodeUtf8(text); c.length == 0) {
            AppendByteEscape(out, byte);  // no UTF-8: this byte alone, the next one starts afresh
        } else {
            used = c.length;
            if (escapes.Escaped(c.code)) {
                AppendBytesEscaped(out, text.substr(0, used));
            } else {
                out.append(text.substr(0, used));
            }
        }
        text.remove_prefix(used);
    }
    return out;
}

}  // namespace

Utf8Char DecodeUtf8(std::string_view text) {
    if (text.empty()) return {};
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {  // 0xC0 and 0xC1 would only start overlong forms
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return {};
    }
    if (text.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    constexpr std::array<uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF) return {};
    if (code >= 0xD800 && code <= 0xDFFF) return {};
    return {code, length};
}

std::string EscapeForTerminal(std::string_view text) {
    return Escaped(text, Escapes{});
}

std::string EscapeForTraceNote(std::string_view text) {
    return Escaped(text, Escapes{.lineSeparators = true});
}

std::string EscapeForDisplay(std::string_view text) {
    return Escaped(text, Escapes{.lineSeparators = true, .bidiControls = true});
}

std::string JsonString(std::string_view text) {
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    const auto appendUnicodeEscape = [&quoted](uint32_t code) {
        quoted += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) quoted += kHexDigits[(code >> shift) & 0xF];
    };
    while (!text.empty()) {
        const char c = text.front();
        const auto byte = static_cast<unsigned char>(c);
        std::size_t used = 1;
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            appendUnicodeEscape(byte);
        } else if (byte < 0x80) {
            quoted += c;
        } else if (const Utf8Char decoded = DecodeUtf8(text); decoded.length == 0) {
            appendUnicodeEscape(0xFFFD);  // a byte that is no UTF-8: the replacement character
        } else {
            used = decoded.length;
            if (IsC1(decoded.code) || IsLineSeparator(decoded.code)) {
                appendUnicodeEscape(decoded.code);
            } else {
                quoted.append(text.substr(0, used));
            }
        }
        text.remove_prefix(used);
    }
    quoted += '"';
    return quoted;
}

std::string XmlEscaped(std::string_view text, XmlPlace place) {
    const bool attribute = place == XmlPlace::Attribute;
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        std::size_t used = 1;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':  // also keeps "]]>", which character data may not hold, out of the text
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            case '\r':  // a literal CR would reach the reader as a line end
                out += "&#13;";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    AppendByteEscape(out, c);  // no character reference may name these
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (const Utf8Char decoded = DecodeUtf8(text);
                           decoded.length > 0 && decoded.code != 0xFFFE && decoded.code != 0xFFFF) {
                    out.append(text.substr(0, decoded.length));
                    used = decoded.length;
                } else {
                    AppendByteEscape(out, c);
                }
        }
        text.remove_prefix(used);
    }
    return out;
}

}  // namespace vmx
