#pragma once
// The one table of register value texts (register_values.tsv beside this file) that
// vmx7804ctl's write, the Python module's write and the register window are each checked
// against, so the three take a text to the same word or refuse it with the same message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chip/register_map.h"

namespace vmx::testsupport {

struct RegisterValueCase {
    std::string what;
    bool hexCell = false;  // typed in the window's Hex cell
    Register reg{};
    std::string text;              // as typed
    std::optional<uint32_t> word;  // written, when taken
    std::string error;             // the refusal otherwise
    // The text as the command line takes the same number: a Hex cell's digits with 0x after
    // the sign ("-10" there is "-0x10").
    std::string CommandLineText() const;
};

// The table's rows; throws std::runtime_error naming the line when the file is not as it
// should be.
std::vector<RegisterValueCase> RegisterValueCases();

}  // namespace vmx::testsupport
