#include "cli/conditions.h"

#include <string>

#include "cli/values.h"

namespace vmx::cli {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

std::string_view ConditionText(int condition) {
    for (const ConditionName& name : kConditionNames) {
        if (condition >= name.first && condition <= name.last) return name.text;
    }
    return {};
}

std::optional<ConditionName> FindCondition(std::string_view name) {
    const std::string lower = Lower(name);
    for (const ConditionName& entry : kConditionNames) {
        if (lower == entry.word || lower == Lower(entry.text)) return entry;
    }
    const std::optional<int64_t> number = ParseInteger(name);
    if (!number || *number < 0 || *number > 15) return std::nullopt;
    const int condition = static_cast<int>(*number);
    return ConditionName{condition, condition, ConditionText(condition), {}};
}

}  // namespace vmx::cli
