#pragma once
// The chip's operating conditions (STATUS bits 24..27) as vmx7804ctl prints them and accepts
// them in `expect condition NAME`: the panel's monitor text (from the chip's own table) or a
// one-word name for scripts. 13 to 15 share "In Start Control".

#include <array>
#include <optional>
#include <string_view>

#include "chip/register_map.h"

namespace vmx::cli {

struct Condition {
    int first;  // the conditions the name covers, first..last
    int last;
    std::string_view word;  // for scripts
    // As the panel's monitor shows it.
    constexpr std::string_view text() const { return ConditionName(first); }
};

inline constexpr std::array<Condition, 14> kConditions{{
    {0, 0, "cessation"},
    {1, 1, "waiting-dr"},
    {2, 2, "waiting-csta"},
    {3, 3, "waiting-pa-pb"},
    {4, 4, "dir-change-timer"},
    {5, 5, "erc-timer"},
    {6, 6, "currentup-timer"},
    {7, 7, "fl-const"},
    {8, 8, "accelerating"},
    {9, 9, "fh1-const"},
    {10, 10, "fh2-const"},
    {11, 11, "decelerating"},
    {12, 12, "waiting-inp"},
    {13, 15, "in-start-control"},
}};

// A condition by its word or its panel text (any case; blanks in the text as written) or its
// number 0..15 (a number stands for that condition alone).
std::optional<Condition> FindCondition(std::string_view name);

}  // namespace vmx::cli
