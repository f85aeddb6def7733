#include "cli/script.h"

namespace vmx::cli {

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == '#') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

ParsedScript ParseScript(std::istream& in) {
    ParsedScript script;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        const std::vector<std::string> words = SplitWords(text);
        if (words.empty()) continue;
        ParsedCommand parsed = ParseCommand(words);
        if (parsed.command) {
            if (parsed.command->kind == CommandKind::Help) {
                parsed = {std::nullopt,
                          {words[0] + ": help is not a script command",
                           "vmx7804ctl help " + words[0] + " shows it"}};
            } else if (parsed.command->kind == CommandKind::Run) {
                parsed = {std::nullopt,
                          {"run: a script cannot run another script",
                           "put the other script's lines here"}};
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
