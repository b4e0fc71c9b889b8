#include "wg/os_error.h"

#include <cstring>

#include "base/format.h"

namespace tavrin::wg {
namespace {
const char kOsErrorTag = 0;
}

Error OsError(const char* what, int err) {
  return Error::Tagged(Format("%s: %s", what, std::strerror(err)), Error(), &kOsErrorTag, err);
}

bool IsTransient(const Error& err) {
  Error os = FindTagged(err, &kOsErrorTag);
  if (!os) return false;
  switch (os.code()) {
    case EINTR:
    case EAGAIN:
    case ENOBUFS:
    case ENOMEM:
    // ICMP errors a UDP socket may report on a later receive.
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETRESET:
    case EHOSTUNREACH:
#ifdef EHOSTDOWN  // not in Windows' errno set
    case EHOSTDOWN:
#endif
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace tavrin::wg
