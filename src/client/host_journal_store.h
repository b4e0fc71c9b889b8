// The host-change journal's file: in the state directory next to state.json, written the same
// way (atomically, 0600).
#pragma once

#include "platform/host_journal.h"

namespace tavrin::client {

platform::JournalStore StateDirJournal();

}  // namespace tavrin::client
