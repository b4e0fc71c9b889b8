// Crash safety for the changes the daemon makes to the host outside its own TUN interface.
// Each change is written down, with what puts it back, before it is made, and crossed off once
// it is undone; the next start undoes whatever a crashed run left written down.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

enum class ChangeKind {
  Forwarding,     // subject: the sysctl name; restore: its value before
  NftTable,       // subject: family and name of our nftables table
  ResolverLink,   // subject: the link whose resolver settings were set
  NrptRule,       // subject: the DNS domain whose NRPT rule was added
  ControlSocket,  // subject: the interface whose WireGuard control socket file was created
};

struct HostChange {
  ChangeKind kind;
  std::string subject;
  std::string restore;

  bool operator==(const HostChange&) const = default;
  // For the log, e.g. "net.ipv4.ip_forward (back to 0)".
  std::string Describe() const;
};

// Where the journal's text is kept. read yields nullopt when there is none yet. A store
// without functions keeps the journal in memory only.
struct JournalStore {
  std::function<Result<std::optional<std::string>>()> read;
  std::function<Status(std::string_view text)> write;
};

// Thread-safe; the store is read on first use. The lock also serialises the writes, so the
// file always holds the latest list.
class HostJournal {
 public:
  explicit HostJournal(JournalStore store = {}) : store_(std::move(store)) {}

  // Writes change down before the caller makes it. An entry of the same kind and subject
  // already written down is kept as it is: it holds the value from before the first change.
  // On failure nothing is written down and the caller must not make the change.
  Status Record(const HostChange& change);
  // Crosses off the entry of that kind and subject once the change is undone.
  Status Forget(ChangeKind kind, const std::string& subject);
  // What is written down, oldest first.
  std::vector<HostChange> Recorded();

 private:
  void loadLocked();
  Status saveLocked(const std::vector<HostChange>& next);

  const JournalStore store_;
  std::mutex mu_;
  bool loaded_ = false;           // guarded by mu_
  std::vector<HostChange> list_;  // guarded by mu_
};

// The journal's text: a comment line, then one change per line, its fields separated by tabs.
std::string EncodeJournal(const std::vector<HostChange>& changes);
// The changes of text; a line that cannot be read is skipped and added to damaged.
std::vector<HostChange> DecodeJournal(std::string_view text, std::vector<std::string>& damaged);

// Undoes everything journal holds, newest first, logging one line per change. A change that
// is undone is crossed off; one that fails stays written down for the next start.
void UndoRecorded(HostJournal& journal, const std::function<Status(const HostChange&)>& undo);

}  // namespace tavrin::platform
