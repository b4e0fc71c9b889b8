// Plain-language explanations for failed TLS dials to the control server.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::tlsid {

// The user-facing cause of a failed dial or call, or empty when it is not a trust problem.
std::string ExplainDialError(const Error& err);

}  // namespace tavrin::tlsid
