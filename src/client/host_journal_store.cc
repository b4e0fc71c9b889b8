/*
 * Backs the host-change journal with a "host-changes" file in the state directory. It reads as an
 * empty optional while the file is missing and is replaced atomically with mode 0600. Each call
 * resolves the state directory anew and returns that call's failure.
 */
#include "client/host_journal_store.h"

#include "client/files.h"
#include "client/state.h"

namespace tavrin::client {
namespace {

constexpr unsigned kJournalMode = 0600;

Result<std::string> journalFile() {
  auto dir = StateDir();
  if (!dir) return dir;
  return *dir + "/host-changes";
}

}  // namespace

platform::JournalStore StateDirJournal() {
  return {
      []() -> Result<std::optional<std::string>> {
        auto path = journalFile();
        if (!path) return Fail(path.error());
        return ReadFileIfExists(*path);
      },
      [](std::string_view text) -> Status {
        auto path = journalFile();
        if (!path) return Fail(path.error());
        return WriteFileAtomic(*path, text, kJournalMode);
      },
  };
}

}  // namespace tavrin::client
