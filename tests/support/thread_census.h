// This process's threads by name, as /proc/self/task shows them: how many carry a name, and how
// often they have woken, for tests of what an idle process keeps running.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tavrin::testing {

// Calls fn(task directory) for each thread named name.
template <typename Fn>
void ForThreadsNamed(const std::string& name, Fn fn) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) fn(task.path());
  }
}

inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  ForThreadsNamed(name, [&](const std::filesystem::path&) { ++n; });
  return n;
}

// The context switches so far of the threads named name; nullopt when there is none.
inline std::optional<long> ContextSwitches(const std::string& name) {
  std::optional<long> total;
  ForThreadsNamed(name, [&](const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    long sum = total.value_or(0);
    for (std::string key; status >> key;) {
      long n = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") status >> n;
      sum += n;
    }
    total = sum;
  });
  return total;
}

}  // namespace tavrin::testing
