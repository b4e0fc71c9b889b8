// gRPC writes its own diagnostics to standard error in its own format; this sends them to
// the standard log instead so a daemon's output stays in one format.
#pragma once

#include <functional>
#include <string_view>

namespace tavrin::control {

// Idempotent; call before the first channel or server is created.
void RouteGrpcLog();

// Also hands every routed diagnostic to watcher, on gRPC's threads; some conditions (a
// listener that gave up) are told nowhere else. A later call replaces the watcher; nullptr
// removes it.
void WatchGrpcLog(std::function<void(std::string_view message)> watcher);

}  // namespace tavrin::control
