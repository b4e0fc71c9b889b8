// Handing an address to the user's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::platform {

// Starts the desktop's URL handler on url and does not wait for it: "rundll32
// url.dll,FileProtocolHandler <url>" on Windows, "xdg-open <url>" on Linux, without a shell.
// Fails only when the handler cannot be started.
Status OpenURL(const std::string& url);

}  // namespace tavrin::platform
