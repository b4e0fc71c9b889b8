// Settings from the environment.
#pragma once

#include <string>

namespace tavrin {

// The variable's value without surrounding white space, or fallback when that is empty.
std::string envDefault(const std::string& name, const std::string& fallback);

}  // namespace tavrin
