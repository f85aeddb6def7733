/*
 * Turns script text into a list of commands, each kept with its line number. ParseScript reads
 * line by line, SplitWords cuts a line into words and ParseCommand makes a command of them. The
 * first failure ends the parse, and the result then holds that error beside the commands gathered
 * so far, so check the error before using them.
 */
#include "cli/script.h"

namespace vmx::cli {

// `error` is set only when the result is nullopt; a blank or comment-only line gives an empty list
// instead. Quotes do not end a word: FL" "Const is the one word FL Const.
std::optional<std::vector<std::string>> SplitWords(const std::string& line, UsageError& error) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;  // a word has begun (an empty "" is a word too)
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                word += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
            continue;
        }
        // This cuts even inside an unquoted word: ab#c gives ab.
        if (c == '#') break;
        // getline leaves the '\r' of a CRLF line ending in place; as a blank it stays out of the
        // last word.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has unspecified contents, so it must be cleared before the next
            // word.
            word.clear();
            inWord = false;
        } else if (c == '"') {
            quoted = true;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) {
        error = {"a double quote is not closed",
                 "close it on the same line; \\\" puts a quote "
                 "inside the word"};
        return std::nullopt;
    }
    // Testing inWord rather than word.empty() keeps a final "".
    if (inWord) words.push_back(std::move(word));
    return words;
}

ParsedScript ParseScript(std::istream& in) {
    ParsedScript script;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        UsageError splitError;
        const std::optional<std::vector<std::string>> words = SplitWords(text, splitError);
        if (!words) {
            script.error = splitError;
            script.errorLine = number;
            return script;
        }
        if (words->empty()) continue;
        ParsedCommand parsed = ParseCommand(*words);
        // These commands parse correctly but are refused here, each with its own hint.
        if (parsed.command && parsed.command->spec->place == CommandPlace::Program) {
            const std::string& name = (*words)[0];
            if (IsCommand(*parsed.command, "help")) {
                parsed = {std::nullopt,
                          {name + ": help is not a script command",
                           "vmx7804ctl help " + name + " shows it"}};
            } else if (IsCommand(*parsed.command, "run")) {
                parsed = {std::nullopt,
                          {"run: a script cannot run another script",
                           "put the other script's lines here"}};
            } else {
                parsed = {
                    std::nullopt,
                    {name + " is not a script command", "vmx7804ctl " + name + " runs it alone"}};
            }
        }
        if (!parsed.command) {
            script.error = parsed.error;
            script.errorLine = number;
            return script;
        }
        script.lines.push_back({number, std::move(*parsed.command)});
    }
    return script;
}

}  // namespace vmx::cli
