#pragma once
// Text that comes from outside the program (a USB part's serial and description, a profile's
// keys, a script's words, file names, messages that quote any of them) made safe for the place
// it is shown, by one function per place. Each takes any bytes and gives text that cannot act
// on its reader: no byte of it moves a terminal's cursor, forges a line in the trace, or makes
// a caption read otherwise than it is.
//
// The three places for people escape a byte as "\xHH" (two lower-case hexadecimal digits) and
// a backslash as "\\", so what is shown is unambiguous: the bytes can be told back from it. A
// character that is escaped has each of its UTF-8 bytes escaped ("\xc2\x9b" for U+009B), as
// is each byte that is no well-formed UTF-8. Everything else is kept as it came.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmx {

// The terminal (standard output and error as text): C0 controls, DEL, C1 controls (U+0080 to
// U+009F, and the raw bytes 0x80 to 0x9F, which are no UTF-8) escaped, so that nothing shown
// starts an escape sequence, moves the cursor or retitles the window.
std::string EscapeForTerminal(std::string_view text);

// A note in the trace ("# ..." lines): as the terminal, and also U+2028 and U+2029, which
// Unicode-aware readers split lines at as they do at CR, LF and NEL (U+0085), so a note is one
// line to every reader of the trace.
std::string EscapeForTraceNote(std::string_view text);

// The panel's caption, status text and message boxes: as the trace's notes, and also the
// bidirectional controls (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which would make
// a caption read in another order than its bytes run. Bytes that are no UTF-8 are escaped as
// everywhere else rather than shown as U+FFFD: the caption then shows a serial as
// vmx7804ctl list does, and two serials that differ only in such bytes still look different.
std::string EscapeForDisplay(std::string_view text);

// `text` as a JSON string, quotes included: the quote, backslash, C0, DEL, C1, U+2028 and
// U+2029 as escapes (their value is unchanged, and a JSON line cat to a terminal carries none
// raw), other UTF-8 kept, and each byte that is no UTF-8 as U+FFFD, so the line is valid JSON
// whatever it quotes.
std::string JsonString(std::string_view text);

// Where XML text goes: character data, or an attribute value in double quotes, where a parser
// would turn a literal tab or line end into a blank.
enum class XmlPlace { Text, Attribute };

// `text` as well-formed XML: markup characters as entities, C0 controls (but tab and line
// feed, which XML allows) and DEL as "\xHH", since no character reference may name them, CR as
// a reference, and each byte that is no UTF-8 or no XML character (a surrogate, U+FFFE,
// U+FFFF) as "\xHH". C1 controls are XML characters and kept.
std::string XmlEscaped(std::string_view text, XmlPlace place);

// One character at the start of some UTF-8 text: its code point and length in bytes, or a
// length of 0 when the bytes there are no well-formed UTF-8 (cut short, overlong, a surrogate,
// beyond U+10FFFF).
struct Utf8Char {
    uint32_t code = 0;
    std::size_t length = 0;
};
Utf8Char DecodeUtf8(std::string_view text);

}  // namespace vmx
