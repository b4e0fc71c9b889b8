// gRPC writes its own diagnostics to standard error in its own format; this sends them to
// the standard log instead so a daemon's output stays in one format.
#pragma once

namespace tavrin::control {

// Idempotent; call before the first channel or server is created.
void RouteGrpcLog();

}  // namespace tavrin::control
