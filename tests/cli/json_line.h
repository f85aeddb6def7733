#pragma once
// A strict reader for the JSON lines vmx7804ctl prints: one flat object a line whose values
// are strings, numbers, true, false or null. Anything else (nesting, a repeated key, a
// trailing comma, bytes after the object, a bad escape) is no object at all.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vmx::clitest {

using JsonValue = std::variant<std::nullptr_t, bool, double, std::string>;

struct JsonObject {
    std::vector<std::string> keys;  // in the order they came
    std::map<std::string, JsonValue> values;

    bool Has(const std::string& key) const { return values.count(key) != 0; }
    bool IsNull(const std::string& key) const;
    std::string String(const std::string& key) const;  // "" unless a string
    double Number(const std::string& key) const;       // NaN unless a number
    bool Bool(const std::string& key) const;           // false unless true
};

std::optional<JsonObject> ParseJsonLine(std::string_view line);

}  // namespace vmx::clitest
