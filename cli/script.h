#pragma once
// A vmx7804ctl script: one command a line, "#" starts a comment that runs to the end of the
// line, blank lines are skipped, and double quotes make one word of words with blanks ("FL
// Const", with \" and \\ inside). The whole script is parsed before anything runs, so a usage
// error on any line runs nothing.

#include <istream>
#include <optional>
#include <string>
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

ParsedScript ParseScript(std::istream& in);

}  // namespace vmx::cli
