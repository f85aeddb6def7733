#pragma once
// A vmx7804ctl script: one command a line, "#" starts a comment that runs to the end of the
// line, blank lines are skipped, and double quotes make one word of words with blanks ("FL
// Const", with \" and \\ inside). The whole script is parsed before anything runs, so a usage
// error on any line runs nothing.

#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace vmx::cli {

struct ScriptLine {
    int line = 0;  // 1-based line number in the script
    Command command;
};

struct ParsedScript {
    std::vector<ScriptLine> lines;
    // The first usage error, if any, and its line.
    std::optional<UsageError> error;
    int errorLine = 0;
};

// The words of one line, without its comment; a quote left open is a usage error.
std::optional<std::vector<std::string>> SplitWords(const std::string& line, UsageError& error);

// `word` as a script line reads it back: as it is when nothing in it splits, quotes or ends
// the line, else in double quotes with \" and \\ inside (an empty word is ""). A line break
// cannot stand in a line at all; it is kept as it is, inside the quotes.
std::string ScriptWord(std::string_view word);
// The words as one script line that SplitWords gives back as the same words.
std::string ScriptText(std::span<const std::string> words);

ParsedScript ParseScript(std::istream& in);

}  // namespace vmx::cli
