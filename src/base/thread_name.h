// Threads carry the name of their job, so that `top -H`, /proc/<pid>/task/*/comm and a debugger
// tell them apart.
#pragma once

namespace tavrin {

// Names the calling thread. Linux keeps the first 15 characters.
void NameThisThread(const char* name);

}  // namespace tavrin
