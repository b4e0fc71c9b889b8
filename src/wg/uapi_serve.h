// One UAPI connection's request loop, shared by the socket (Linux) and pipe (Windows) servers.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace tavrin::wg {

class Device;

// Reads into buf: the count, or 0 at the end of the stream or on failure.
using UapiRead = std::function<size_t(std::span<char> buf)>;
// Writes all of data; false on failure.
using UapiWrite = std::function<bool(std::string_view data)>;

// Answers requests (each ending with an empty line) until the client hangs up, a transfer
// fails or a request grows past any sane configuration.
void ServeUapiConnection(Device& dev, const UapiRead& read, const UapiWrite& write);

}  // namespace tavrin::wg
