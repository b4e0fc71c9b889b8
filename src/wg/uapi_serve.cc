#include "wg/uapi_serve.h"

#include <string>

#include "wg/device.h"

namespace tavrin::wg {
namespace {

// A configuration text longer than this is refused rather than buffered without end.
constexpr size_t kMaxRequest = 16 << 20;

// The end of the first complete request in buf (just past its empty line).
size_t RequestEnd(const std::string& buf) {
  if (buf.starts_with("\n")) return 1;
  size_t p = buf.find("\n\n");
  return p == std::string::npos ? p : p + 2;
}

}  // namespace

void ServeUapiConnection(Device& dev, const UapiRead& read, const UapiWrite& write) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t end;
    while ((end = RequestEnd(buf)) == std::string::npos) {
      size_t r = read(chunk);
      if (r == 0 || buf.size() + r > kMaxRequest) return;
      buf.append(chunk, r);
    }
    std::string reply = dev.IpcHandle(std::string_view(buf).substr(0, end));
    buf.erase(0, end);
    if (!write(reply)) return;
  }
}

}  // namespace tavrin::wg
