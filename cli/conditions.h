#pragma once
// A condition as `expect condition NAME` takes it: a word of the chip's condition list, its
// panel text, or a number.

#include <optional>
#include <string_view>

#include "chip/conditions.h"

namespace vmx::cli {

// A condition by its word or its panel text (any case; blanks in the text as written) or its
// number 0..15 (a number stands for that code alone, with the text of its entry).
std::optional<ConditionInfo> FindCondition(std::string_view name);

}  // namespace vmx::cli
