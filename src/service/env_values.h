// Readers for the values of the service environment, which anyone with access to the service
// definition could have edited: anything malformed reads as unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::service {

// "S-1-" followed by at least two more dash-separated runs of ASCII digits.
bool ValidSID(std::string_view text);
// text trimmed when it is a usable SID, else empty.
std::string sidOrEmpty(std::string_view text);
// The decimal value of text after trimming white space; 0 when it does not parse or is negative.
int64_t atoiOrZero(std::string_view text);

}  // namespace tavrin::service
