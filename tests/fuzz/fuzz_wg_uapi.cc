// UAPI requests as a client of the socket may send them: any text is answered with an
// "errno=" reply and leaves the device able to dump its state.
#include <cstdlib>
#include <string>

#include "support/idle_tun.h"
#include "wg/device.h"

using namespace tavrin;
using namespace tavrin::wg;

using tavrin::wg::fakes::IdleTun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The device is never brought up: nothing the text says reaches the network.
  static auto dev = Device::Create(std::make_shared<IdleTun>(), NewUdpBind(), Logger{});
  static int calls = 0;
  std::string request(reinterpret_cast<const char*>(data), size);
  std::string reply = dev->IpcHandle(request);
  if (!reply.ends_with("\n\n") || reply.find("errno=") == std::string::npos) std::abort();
  if (!dev->IpcGet()) std::abort();
  if (++calls % 1000 == 0) (void)dev->IpcSet("replace_peers=true\n");
  return 0;
}
