// URLs arrive from release metadata (download links) and redirects.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto u = tavrin::client::ParseURL(std::string_view(reinterpret_cast<const char*>(data), size));
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)tavrin::client::IsAbsoluteHTTPSURL(*u);
  }
  return 0;
}
