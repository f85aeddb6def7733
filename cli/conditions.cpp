/*
 * Resolves a condition name to its entry: the condition list is searched first, ignoring ASCII
 * case, and a name that matches nothing there is tried as a number.
 */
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

std::optional<ConditionInfo> FindCondition(std::string_view name) {
    const std::string lower = Lower(name);
    for (const ConditionInfo& entry : kConditionList) {
        if (lower == entry.word || lower == Lower(entry.text)) return entry;
    }
    const std::optional<int64_t> number = ParseInteger(name);
    if (!number || *number < 0 || *number > 15) return std::nullopt;
    const int code = static_cast<int>(*number);
    // Both ends of this copy are narrowed to the code given, whatever span the entry had.
    ConditionInfo single = ConditionOf(code);
    single.first = code;
    single.last = code;
    return single;
}

}  // namespace vmx::cli
