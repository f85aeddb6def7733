/*
 * Turns script text into commands before any of them runs, and turns words back into script text.
 * ParseScript reads a line, splits it with SplitWords, hands the words to ParseCommand and stops
 * at the first error. ScriptWord and ScriptText go the other way, so their quoting must change
 * together with the rules in SplitWords.
 */
#include "cli/script.h"

namespace vmx::cli {
namespace {

// What SplitWords treats as a blank between words.
constexpr std::string_view kBlanks = " \t\r\v\f";

}  // namespace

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
        // Ends the line even in the middle of a word: ab#c gives ab, which is pushed after the
        // loop.
        if (c == '#') break;
        if (kBlanks.find(c) != std::string_view::npos) {
            if (inWord) words.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // word.
            word.clear();
            inWord = false;
        } else if (c == '"') {
            // Quotes do not split words, so ab"c d"e is the single word abc de.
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
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::string ScriptWord(std::string_view word) {
    // Blanks split, '#' starts a comment and '"' a quote anywhere outside quotes; a backslash
    // is only special inside them.
    const bool plain = !word.empty() && word.find_first_of(kBlanks) == std::string_view::npos &&
                       word.find_first_of("#\"\n") == std::string_view::npos;
    if (plain) return std::string(word);
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// Words a and b c give: a "b c".
std::string ScriptText(std::span<const std::string> words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += ScriptWord(word);
    }
    return text;
}

ParsedScript ParseScript(std::istream& in) {
    ParsedScript script;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        // Blank and comment lines count too, so the numbers match the script as an editor shows
        // it.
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
        // Commands meant for the program alone parse well but are replaced by an error here, so
        // they leave through the same exit as a parse error.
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
            // Lines parsed earlier stay in script.lines, so a caller must look at error before
            // running any.
            script.error = parsed.error;
            script.errorLine = number;
            return script;
        }
        script.lines.push_back({number, std::move(*parsed.command)});
    }
    return script;
}

}  // namespace vmx::cli
