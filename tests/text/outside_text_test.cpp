// Outside text through each place's escape: a table per place of what a part's strings, a
// profile's keys or a script's words may hold, then every byte and every pair of bytes through
// the places for people, which must give text that holds no control, is valid UTF-8, and tells
// its bytes back.

#include "text/outside_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace vmx {
namespace {

// One row: text goes in and expected must come out, byte for byte. The letters and digits of
// `what` become the case's name, so they must differ between the rows of one suite.
struct EscapeCase {
    const char* what;
    std::string text;
    std::string expected;
};

// Every C0 control and DEL, in order, and what the places for people make of them.
std::string AllControls() {
    std::string text;
    // Appending character by character gets the NUL in as the first one; a plain literal would end
    // there. With DEL the text is 33 bytes long.
    for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
    return text + '\x7f';
}
std::string AllControlsEscaped() {
    std::string text;
    constexpr std::string_view kDigits = "0123456789abcdef";
    // High half first, then low: 0x1b gives digits 1 and 11, so "\x1b". Starting from a
    // std::string matters, as adding a char to a bare literal would move the pointer instead of
    // appending.
    for (int c = 0; c < 0x20; ++c) text += std::string("\\x") + kDigits[c >> 4] + kDigits[c & 15];
    return text + "\\x7f";
}

// Rows every place for people treats alike.
std::vector<EscapeCase> CommonRows() {
    // Some literals are split because a \x escape takes in every hex digit that follows: "\x9b"
    // and "31mred" in one literal would read 9b31 as a single value. The serial row passes its
    // length, 6, since a string built from the pointer alone would stop at the NUL.
    return {
        {"printable ASCII kept", "FT4Q1X9B Dual RS232-HS @1-1.2", "FT4Q1X9B Dual RS232-HS @1-1.2"},
        {"every C0 control and DEL", AllControls(), AllControlsEscaped()},
        {"a backslash doubled, so an escape in the text is not taken for ours", "a\\x1b\\",
         "a\\\\x1b\\\\"},
        {"CSI as UTF-8 (U+009B)",
         "\xc2\x9b"
         "31mred",
         "\\xc2\\x9b31mred"},
        {"NEL and the last C1 (U+0085, U+009F)", "a\xc2\x85z\xc2\x9f", "a\\xc2\\x85z\\xc2\\x9f"},
        {"raw C1 bytes, which are no UTF-8",
         "\x9b"
         "2J\x80\x9f",
         "\\x9b2J\\x80\\x9f"},
        {"a terminal title set", "\x1b]0;owned\x07VMX1", "\\x1b]0;owned\\x07VMX1"},
        {"UTF-8 kept, from the first character past C1 to four-byte ones",
         "\xc2\xa0Stra\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x94\xa7",
         "\xc2\xa0Stra\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x94\xa7"},
        {"bytes that are no UTF-8: lone, overlong, surrogate, past U+10FFFF",
         "\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"a sequence cut short, then ASCII", "\xe2\x82 ok\xf0\x9f\x94",
         "\\xe2\\x82 ok\\xf0\\x9f\\x94"},
        {"NUL inside a serial",
         std::string("VMX\0"
                     "01",
                     6),
         "VMX\\x0001"},
    };
}

// The common rows come by value, so each suite extends its own copy and the others do not see its
// additions.
std::vector<EscapeCase> With(std::vector<EscapeCase> rows, const std::vector<EscapeCase>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// The same two characters, e2 80 a8 and e2 80 a9, are expected raw by the terminal suite and
// escaped byte by byte by the trace note and display suites, hence two rows with one text.
const EscapeCase kLineSeparatorKept{"U+2028 and U+2029 kept",
                                    "a\xe2\x80\xa8"
                                    "b\xe2\x80\xa9",
                                    "a\xe2\x80\xa8"
                                    "b\xe2\x80\xa9"};
const EscapeCase kLineSeparatorEscaped{"U+2028 and U+2029 escaped",
                                       "a\xe2\x80\xa8"
                                       "b\xe2\x80\xa9",
                                       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"};
// U+202E and U+2066. The terminal and trace note suites share this row; the display suite expects
// these characters escaped.
const EscapeCase kBidiKept{"bidirectional controls kept",
                           "\xe2\x80\xae"
                           "CBA\xe2\x81\xa6",
                           "\xe2\x80\xae"
                           "CBA\xe2\x81\xa6"};

class TerminalEscape : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(TerminalEscape, Escapes) {
    EXPECT_EQ(EscapeForTerminal(GetParam().text), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Texts, TerminalEscape,
                         ::testing::ValuesIn(With(CommonRows(), {kLineSeparatorKept, kBidiKept})),
                         testsupport::NameFromWhat{});

class TraceNoteEscape : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(TraceNoteEscape, Escapes) {
    EXPECT_EQ(EscapeForTraceNote(GetParam().text), GetParam().expected);
}
// Carriage return and line feed must come out escaped, or the text after them would stand on a
// line of its own and read as a traced access.
INSTANTIATE_TEST_SUITE_P(
    Texts, TraceNoteEscape,
    ::testing::ValuesIn(With(
        CommonRows(), {kLineSeparatorEscaped,
                       kBidiKept,
                       {"a forged trace line", "VMX1\r\n1520 read OP_MODE/2 0x0100 0 RESULT_OK",
                        "VMX1\\x0d\\x0a1520 read OP_MODE/2 0x0100 0 RESULT_OK"},
                       {"line breaks a reader may split at (VT, FF, FS, GS, RS)",
                        "a\x0b"
                        "b\x0c"
                        "c\x1c\x1d\x1e",
                        "a\\x0bb\\x0cc\\x1c\\x1d\\x1e"}})),
    testsupport::NameFromWhat{});

class DisplayEscape : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(DisplayEscape, Escapes) {
    EXPECT_EQ(EscapeForDisplay(GetParam().text), GetParam().expected);
}
// The six marks are U+200E, U+200F, U+202A, U+202E, U+2066 and U+2069, the ends of the three
// ranges that EveryPlace refuses for the display. U+200D lies just below the first range and
// checks that the escape does not reach too far.
INSTANTIATE_TEST_SUITE_P(
    Texts, DisplayEscape,
    ::testing::ValuesIn(
        With(CommonRows(),
             {kLineSeparatorEscaped,
              {"bidirectional controls: marks, embeddings, overrides, isolates",
               "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
               "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2"
               "\\x81\\xa9"},
              {"a zero-width joiner between the marks is kept", "\xe2\x80\x8d", "\xe2\x80\x8d"}})),
    testsupport::NameFromWhat{});

const EscapeCase kJsonRows[] = {
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"C0 controls and DEL", std::string("\0\x1b\n\x7f", 4), "\"\\u0000\\u001b\\u000a\\u007f\""},
    {"C1 controls as escapes of the same value",
     "\xc2\x9b"
     "2J\xc2\x85",
     "\"\\u009b2J\\u0085\""},
    {"U+2028 and U+2029 as escapes", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
    {"UTF-8 kept", "\xc2\xa0\xc3\xa9\xf0\x9f\x94\xa7", "\"\xc2\xa0\xc3\xa9\xf0\x9f\x94\xa7\""},
    {"each byte that is no UTF-8 as U+FFFD", "\x9b\xff\xed\xa0\x80x",
     "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffdx\""},
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(JsonEscape, Quotes) {
    EXPECT_EQ(JsonString(GetParam().text), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Texts, JsonEscape, ::testing::ValuesIn(kJsonRows),
                         testsupport::NameFromWhat{});

// ---- every byte and pair of bytes ----

// The bytes an escaped text stands for: "\\" a backslash, "\xHH" a byte, others themselves;
// nothing when the text holds a backslash that starts neither.
std::optional<std::string> Unescaped(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            // Steps over the second backslash, so that it cannot start another escape: an escaped
            // text of two backslashes and x1b reads back as a backslash and "x1b", not as the byte
            // 0x1b.
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x') {
            // The check on i + 3 guarantees two characters here. "9b" gives 155, which the cast
            // turns into the byte 0x9b.
            bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

// A place for people and what it must keep out. JsonString is not among them, since its escapes
// are not the ones Unescaped reads and its U+FFFD does not tell which byte it replaced.
struct Place {
    const char* what;
    std::function<std::string(std::string_view)> escape;
    // A character that must not reach this place raw, beyond C0, DEL and C1.
    std::function<bool(uint32_t)> alsoRefused;
};

const Place kPlaces[] = {
    {"terminal", EscapeForTerminal, [](uint32_t) { return false; }},
    {"trace note", EscapeForTraceNote, [](uint32_t c) { return c == 0x2028 || c == 0x2029; }},
    {"display", EscapeForDisplay,
     [](uint32_t c) {
         // U+200D stays allowed, in step with the joiner row of DisplayEscape.
         return c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F ||
                (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
     }},
};

// Why `shown` (what `text` became) is not safe and faithful, or empty.
std::string Fault(const Place& place, std::string_view text, std::string_view shown) {
    for (std::string_view rest = shown; !rest.empty();) {
        const Utf8Char c = DecodeUtf8(rest);
        // Returning here also keeps the loop finite, because a length of 0 would remove nothing
        // from rest.
        if (c.length == 0) return "no UTF-8";
        // The test is on decoded characters, not bytes: c2 9b is caught as U+009B, while the 9f
        // inside f0 9f 94 a7 passes as part of U+1F527.
        if (c.code < 0x20 || c.code == 0x7F || (c.code >= 0x80 && c.code <= 0x9F) ||
            place.alsoRefused(c.code)) {
            return "a control shown raw";
        }
        rest.remove_prefix(c.length);
    }
    // An empty optional equals no string, so a stray backslash in shown is reported here too.
    if (Unescaped(shown) != std::string(text)) return "does not tell its bytes back";
    return {};
}

std::string Hex(std::string_view text) {
    std::string hex;
    // The cast keeps bytes from 0x80 up from showing as negative where char is signed: 0xff gives
    // 255.
    for (const char c : text) hex += " " + std::to_string(static_cast<unsigned char>(c));
    return hex;
}

class EveryPlace : public ::testing::TestWithParam<Place> {};

TEST_P(EveryPlace, EveryByteAndPairOfBytesShownSafelyAndFaithfully) {
    const Place& place = GetParam();
    for (int first = 0; first < 256; ++first) {
        const std::string one(1, static_cast<char>(first));
        // ASSERT ends the test at the first fault, where EXPECT could print up to 256 + 65536
        // messages for one broken place.
        ASSERT_EQ(Fault(place, one, place.escape(one)), "") << "byte" << Hex(one);
        for (int second = 0; second < 256; ++second) {
            const std::string two = one + static_cast<char>(second);
            ASSERT_EQ(Fault(place, two, place.escape(two)), "") << "bytes" << Hex(two);
        }
    }
}

TEST_P(EveryPlace, LongerCharactersAndTheirCutsShownSafelyAndFaithfully) {
    const Place& place = GetParam();
    // U+2028, the first bidirectional isolate, U+FFFD, the last character, and beyond it.
    for (const std::string text : {"\xe2\x80\xa8", "\xe2\x81\xa6", "\xef\xbf\xbd",
                                   "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80"}) {
        // Cuts of 1 up to the full size give each beginning of the character and then the whole of
        // it.
        for (std::size_t cut = 1; cut <= text.size(); ++cut) {
            // The backslash right after the cut must be doubled as a character of its own, not
            // taken for the missing byte: e2 80 and a backslash should show as \xe2\x80 and two
            // backslashes.
            const std::string part = text.substr(0, cut) + "\\";
            EXPECT_EQ(Fault(place, part, place.escape(part)), "") << Hex(part);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, EveryPlace, ::testing::ValuesIn(kPlaces),
                         testsupport::NameFromWhat{});

}  // namespace
}  // namespace vmx
