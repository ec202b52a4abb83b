#pragma once
// The debug rendering of optional values in messages: a present value as
// Some(value), a text in double quotes; an absent one as None.

#include <optional>
#include <string>
#include <type_traits>

namespace vespra {

inline std::string debug_optional(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

template <class N>
    requires std::is_arithmetic_v<N>
std::string debug_optional(const std::optional<N>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace vespra
