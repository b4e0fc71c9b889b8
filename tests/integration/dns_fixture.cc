// Runs MagicDNS or a loopback upstream resolver for the dig test until killed.
//   dns_fixture resolver LISTEN [--upstream ADDR]... [NAME=IP]...
//   dns_fixture upstream LISTEN        (prints "query NAME TYPE" per query)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dns/magicdns.h"
#include "dns/names.h"
#include "test_upstream.h"

namespace {

using namespace tavrin::dns;

// Blocks the caller for good by sleeping an hour at a time, so the fixture keeps serving until the
// test kills it; because it never returns, the run functions need no return after it.
[[noreturn]] void serveForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int runResolver(int argc, char** argv) {
  std::vector<std::string> upstreams;
  std::vector<NodeEntry> entries;
  // Options start at argv[3] because argv[1] is the mode and argv[2] the listen address, both
  // guaranteed by the argc >= 3 check in main.
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // A trailing "--upstream" with no value fails this test, has no '=', and is rejected below
    // with exit status 2.
    if (arg == "--upstream" && i + 1 < argc) {
      upstreams.emplace_back(argv[++i]);
    } else if (const auto eq = arg.find('='); eq != std::string::npos) {
      entries.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }
  MagicDNS dns(argv[2], std::make_shared<NetMap>(upstreams, std::string(kDefaultDomain)));
  dns.UpdateNetMap(entries);
  // The lambda holds dns by reference, which stays valid because this function never returns.
  std::thread serving([&] {
    if (auto st = dns.Start(); !st) std::fprintf(stderr, "%s\n", st.error().message().c_str());
  });
  if (auto ready = dns.WaitReady(std::chrono::seconds(5)); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().message().c_str());
    // _Exit skips destructors; a normal return would destroy the still-joinable thread and call
    // std::terminate.
    std::_Exit(1);
  }
  // The test reads this line from the pipe, so stdout is flushed straight away.
  std::printf("listening %s\n", dns.Addr().String().c_str());
  std::fflush(stdout);
  serveForever();
}

int runUpstream(const char* listen) {
  testing::TestUpstream upstream(testing::TestUpstream::Mode::kAnswer, listen, [](const std::string& q) {
    std::printf("query %s\n", q.c_str());
    std::fflush(stdout);
  });
  std::printf("listening %s\n", upstream.Address().c_str());
  std::fflush(stdout);
  serveForever();
}

}  // namespace

int main(int argc, char** argv) {
  // The mode is read only when argv[2] exists, so both run functions can use it.
  const std::string mode = argc >= 3 ? argv[1] : "";
  if (mode == "resolver") return runResolver(argc, argv);
  if (mode == "upstream") return runUpstream(argv[2]);
  std::fprintf(stderr, "usage: dns_fixture resolver LISTEN [--upstream ADDR]... [NAME=IP]...\n"
                       "       dns_fixture upstream LISTEN\n");
  return 2;
}
