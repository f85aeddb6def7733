#pragma once
// The chip's operating conditions (STATUS bits 24..27) by name: the one table of the names
// vmx7804ctl prints and accepts in `expect condition NAME`. The texts are the panel's monitor
// texts; each also has a one-word name for scripts. 13 to 15 share "In Start Control".

#include <array>
#include <optional>
#include <string_view>

namespace vmx::cli {

struct ConditionName {
    int first;  // the conditions the name covers, first..last
    int last;
    std::string_view text;  // as the panel's monitor shows it
    std::string_view word;  // for scripts
};

inline constexpr std::array<ConditionName, 14> kConditionNames{{
    {0, 0, "Cessation", "cessation"},
    {1, 1, "Waiting DR", "waiting-dr"},
    {2, 2, "Waiting CSTA", "waiting-csta"},
    {3, 3, "Waiting PA/PB", "waiting-pa-pb"},
    {4, 4, "Dir.Change Timer", "dir-change-timer"},
    {5, 5, "ERC Timer", "erc-timer"},
    {6, 6, "CurrentUP Timer", "currentup-timer"},
    {7, 7, "FL Const", "fl-const"},
    {8, 8, "Accelerating", "accelerating"},
    {9, 9, "FH1 Const", "fh1-const"},
    {10, 10, "FH2 Const", "fh2-const"},
    {11, 11, "Decelerating", "decelerating"},
    {12, 12, "Waiting INP", "waiting-inp"},
    {13, 15, "In Start Control", "in-start-control"},
}};

// The panel's text for a condition 0..15.
std::string_view ConditionText(int condition);

// A condition by its word or its panel text (any case; blanks in the text as written) or its
// number 0..15 (a number stands for that condition alone).
std::optional<ConditionName> FindCondition(std::string_view name);

}  // namespace vmx::cli
