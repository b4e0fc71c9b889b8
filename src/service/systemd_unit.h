// The Linux form of the service: a systemd unit whose ExecStart= is the stored `up` command line
// and whose Environment= lines are the service environment. The auth key stays in its own file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/config.h"

namespace tavrin::service {

// One word for ExecStart= (inExec) or Environment=: double-quoted, with backslash, quote and
// control characters escaped, '%' doubled (a specifier otherwise) and, in ExecStart=, '$'
// doubled (a variable otherwise).
std::string systemdQuote(std::string_view word, bool inExec);
// The words of a setting's value, undoing systemdQuote and the plain forms a person may write.
Result<std::vector<std::string>> splitSystemdWords(std::string_view value, bool inExec);

// cfg completed with the Linux defaults, checked, as the unit file's text.
Result<std::string> RenderSystemdUnit(const Config& cfg);
// The Config of an installed unit; the auth key from the file at authKeyFile.
Result<Config> ParseSystemdUnit(std::string_view unit, const std::string& authKeyFile);

}  // namespace tavrin::service
