// The Win32 operations behind WindowsPlatform.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// A tool's path under %SystemRoot%\System32, or its bare name when that file cannot be examined.
std::string systemTool(std::string_view name);
// Runs a program without a shell; its output goes only into the error text.
Status run(const std::string& prog, const std::vector<std::string>& args);
// The interface index of the adapter with this name, as decimal text.
Result<std::string> interfaceIndex(const std::string& iface);
// GetAdaptersAddresses's list (unicast addresses only) in its buffer; empty when there is none.
Result<std::vector<unsigned char>> AdapterAddresses();

// The CreateNamedPipe modes of a control pipe instance: only the first claims the name.
struct PipeModes {
  unsigned long open = 0;
  unsigned long pipe = 0;
};
PipeModes controlPipeModes(bool firstInstance);

// UTF-8 to UTF-16 and back for Win32 calls.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
// The system's text for a Win32 error code.
std::string SystemMessage(unsigned long code);

// A security descriptor (PSECURITY_DESCRIPTOR) that lets only the file's owner, SYSTEM and the
// administrators open it: the counterpart of mode 0600, for CreateFile's SECURITY_ATTRIBUTES.
Result<std::shared_ptr<void>> OwnerOnlyDescriptor();

}  // namespace tavrin::platform
