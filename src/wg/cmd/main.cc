// tavrin-wg [-f] <ifname>: one user-space WireGuard device on a TUN interface with the
// plain UDP binding, configured only through UAPI (`wg set`, `wg setconf`). It always
// stays in the foreground; -f/--foreground is accepted for the usual command line.
// Ends on SIGINT/SIGTERM, or with status 1 when the TUN interface or the socket breaks.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/broken_pipe.h"
#include "wg/device.h"

using namespace tavrin;

namespace {

int Usage() {
  std::fprintf(stderr, "Usage: tavrin-wg [-f/--foreground] INTERFACE-NAME\n");
  return 2;
}

// TAVRIN_WG_REKEY_SECONDS shortens every protocol timer in proportion, so tests can watch
// a rekey happen without the two-minute wait.
wg::TimerConfig TimersFromEnvironment() {
  const char* v = std::getenv("TAVRIN_WG_REKEY_SECONDS");
  if (!v || !*v) return {};
  int secs = std::atoi(v);
  if (secs <= 0) return {};
  return wg::TimerConfig::ScaledTo(std::chrono::seconds(secs));
}

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  std::string name;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") continue;
    if (a.starts_with("-") || !name.empty()) return Usage();
    name = a;
  }
  if (name.empty()) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits the mask

  const char* level = std::getenv("LOG_LEVEL");
  auto logLevel = level && std::string(level) == "verbose" ? wg::LogLevel::Verbose : wg::LogLevel::Error;
  auto tun = wg::CreateTun(name, 1420);
  if (!tun) {
    log::Printf("Failed to create TUN device: %v", tun.error());
    return 1;
  }
  std::string ifname = (*tun)->Name().value_or(name);
  auto dev = wg::Device::Create(*tun, wg::NewUdpBind(), wg::NewLogger(logLevel, Format("(%s) ", ifname)),
                                TimersFromEnvironment());
  auto uapi = wg::UapiServer::Listen(ifname, dev.get());
  if (!uapi) {
    log::Printf("UAPI listen error: %v", uapi.error());
    dev->Close();
    return 1;
  }
  if (auto st = dev->Up(); !st) {
    log::Printf("Failed to bring device up: %v", st.error());
    (void)(*uapi)->Close();
    dev->Close();
    return 1;
  }

  std::thread signalWaiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    dev->Close();
  });
  dev->Wait();
  const bool failed = bool(dev->Failure());  // the device logged why
  (void)(*uapi)->Close();
  dev->Close();
  // Wake the signal thread if the device ended on its own.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  return failed ? 1 : 0;
}
