/*
 * Loads the tab-separated table at the path VMX_REGISTER_VALUES into cases, one for each line that
 * is neither empty nor starts with '#'. A row is split into cells, its register is looked up by
 * name, and its last cell becomes either a word or an error message. The first malformed row
 * throws with path and line number, so a broken table cannot quietly leave cases out.
 * CommandLineText works afterwards on a finished case and needs only its text and hexCell.
 */
#include "tests/support/register_value_cases.h"

#include <charconv>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace vmx::testsupport {
namespace {

std::vector<std::string> SplitAtTabs(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t tab = line.find('\t'); tab != std::string::npos;
         tab = line.find('\t', start)) {
        cells.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    // What follows the last tab is a cell too, even when empty, so four tabs give five cells and
    // an empty text cell keeps its place.
    cells.push_back(line.substr(start));
    return cells;
}

std::optional<Register> RegisterNamed(std::string_view name) {
    for (const Register& r : kRegisterTable) {
        if (r.name == name) return r;
    }
    return std::nullopt;
}

}  // namespace

std::string RegisterValueCase::CommandLineText() const {
    if (!hexCell) return text;
    std::string_view digits = text;
    std::string sign;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        sign = digits.front();
        digits.remove_prefix(1);
    }
    // Returns text, not digits, because digits has already lost its sign.
    if (digits.starts_with("0x") || digits.starts_with("0X")) return text;
    return sign + "0x" + std::string(digits);
}

std::vector<RegisterValueCase> RegisterValueCases() {
    std::ifstream file(VMX_REGISTER_VALUES);
    if (!file) throw std::runtime_error("cannot read " + std::string(VMX_REGISTER_VALUES));
    std::vector<RegisterValueCase> cases;
    std::string line;
    // Skipped lines are counted too, so the number in a message is the line in the file.
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        const auto bad = [&](const std::string& why) {
            return std::runtime_error(std::string(VMX_REGISTER_VALUES) + ":" +
                                      std::to_string(number) + ": " + why);
        };
        const std::vector<std::string> cells = SplitAtTabs(line);
        if (cells.size() != 5) throw bad("five tab-separated cells expected");
        RegisterValueCase c;
        c.what = cells[0];
        if (cells[1] != "any" && cells[1] != "hex") throw bad("cell is any or hex");
        c.hexCell = cells[1] == "hex";
        const std::optional<Register> r = RegisterNamed(cells[2]);
        if (!r) throw bad("unknown register " + cells[2]);
        c.reg = *r;
        c.text = cells[3];
        const std::string& outcome = cells[4];
        if (outcome.starts_with("= 0x")) {
            uint32_t word = 0;
            // Steps over "= 0x", since from_chars takes no prefix in base 16.
            const char* first = outcome.data() + 4;
            const char* last = outcome.data() + outcome.size();
            const auto [end, ec] = std::from_chars(first, last, word, 16);
            // "= 0x12G" stops before its end and "= 0x100000000" does not fit 32 bits; both are
            // refused.
            if (ec != std::errc{} || end != last) throw bad("bad word " + outcome);
            c.word = word;
        } else if (outcome.starts_with("! ")) {
            c.error = outcome.substr(2);
        } else {
            throw bad("outcome is \"= 0xWORD\" or \"! MESSAGE\"");
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace vmx::testsupport
