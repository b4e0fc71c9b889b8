/*
 * Keeps the host-change journal as tab-separated lines behind a mutex, loading it from the store
 * on first use and rewriting the whole text on every change. Record and Forget build a new list,
 * write it through saveLocked and only then adopt it. UndoRecorded walks a copy of the list,
 * newest first, and forgets each change only after its undo succeeds. DecodeJournal tolerates a
 * cut-short or edited file: lines it cannot read are handed back to the caller instead of ending
 * the load.
 */
#include "platform/host_journal.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"

namespace tavrin::platform {
namespace {

constexpr std::string_view kHeader = "# host changes of a running tavrin daemon, undone at its next start\n";

struct kindName {
  ChangeKind kind;
  std::string_view name;
};
// Both nameOf and kindOf search this table, so a kind without a row here is written as "unknown",
// which kindOf then refuses and decoding reports as damaged.
constexpr kindName kKinds[] = {
    {ChangeKind::Forwarding, "forwarding"},       {ChangeKind::NftTable, "nftables-table"},
    {ChangeKind::ResolverLink, "resolver-link"},  {ChangeKind::NrptRule, "nrpt-rule"},
    {ChangeKind::ControlSocket, "control-socket"},
};

std::string_view nameOf(ChangeKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "unknown";
}

std::optional<ChangeKind> kindOf(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

// A field must not break the line format it is stored in.
bool storable(std::string_view field) { return field.find_first_of("\t\r\n") == std::string_view::npos; }

bool sameEntry(const HostChange& c, ChangeKind kind, const std::string& subject) {
  return c.kind == kind && c.subject == subject;
}

}  // namespace

// Covers every kind; the final return handles a value outside them.
std::string HostChange::Describe() const {
  switch (kind) {
    case ChangeKind::Forwarding:
      return Format("%s (back to %s)", subject, restore);
    case ChangeKind::NftTable:
      return "nftables table " + subject;
    case ChangeKind::ResolverLink:
      return "resolver settings of " + subject;
    case ChangeKind::NrptRule:
      return "NRPT rule of ." + subject;
    case ChangeKind::ControlSocket:
      return "WireGuard control socket of " + subject;
  }
  return subject;
}

std::string EncodeJournal(const std::vector<HostChange>& changes) {
  std::string out(kHeader);
  // An empty restore is kept as a line ending in a tab, which DecodeJournal reads back as an empty
  // restore.
  for (const auto& c : changes) out += Format("%s\t%s\t%s\n", nameOf(c.kind), c.subject, c.restore);
  return out;
}

// Example: "forwarding\tnet.ipv4.ip_forward\t0\n" gives Forwarding, subject "net.ipv4.ip_forward"
// and restore "0"; a restore that itself contains a tab fails storable, so the line is reported as
// damaged.
std::vector<HostChange> DecodeJournal(std::string_view text, std::vector<std::string>& damaged) {
  std::vector<HostChange> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without its newline the last line may be cut short: it is not trusted.
    const bool complete = end != std::string_view::npos;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(complete ? end + 1 : text.size());
    // Blank and comment lines are skipped only when complete; a final unterminated "#..." line is
    // reported as damaged.
    if (complete && (line.empty() || line.starts_with('#'))) continue;
    size_t t1 = line.find('\t');
    // The second tab is searched for only after a first one is found; without both, kind stays
    // empty and the line counts as damaged.
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    std::optional<ChangeKind> kind;
    if (t2 != std::string_view::npos) kind = kindOf(line.substr(0, t1));
    std::string_view subject, restore;
    if (kind) {
      subject = line.substr(t1 + 1, t2 - t1 - 1);
      restore = line.substr(t2 + 1);
    }
    if (!complete || !kind || subject.empty() || !storable(restore)) {
      damaged.emplace_back(line);
      continue;
    }
    out.push_back({*kind, std::string(subject), std::string(restore)});
  }
  return out;
}

// loaded_ is set before reading, so a failed read is logged once and not retried, and the list
// then starts empty.
void HostJournal::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (!store_.read) return;
  auto text = store_.read();
  if (!text) {
    log::Printf("[daemon] cannot read the host-change journal: %v; changes an earlier run left stay in place",
                text.error());
    return;
  }
  // No stored text yet means an empty journal.
  if (!*text) return;
  std::vector<std::string> damaged;
  list_ = DecodeJournal(**text, damaged);
  for (const auto& line : damaged) {
    log::Printf("[daemon] host-change journal: skipping a line that cannot be read: %q", line);
  }
}

// list_ is replaced only after the write succeeds, so on failure the memory still matches the
// stored text.
Status HostJournal::saveLocked(const std::vector<HostChange>& next) {
  if (store_.write) {
    if (auto ok = store_.write(EncodeJournal(next)); !ok) {
      return Fail(Errorf("cannot write the host-change journal: %w", ok.error()));
    }
  }
  list_ = next;
  return {};
}

Status HostJournal::Record(const HostChange& change) {
  // Checked before taking the lock; an empty subject is refused because DecodeJournal would treat
  // it as damaged.
  if (change.subject.empty() || !storable(change.subject) || !storable(change.restore)) {
    return Fail(Format("cannot journal %q: empty or multi-line", change.Describe()));
  }
  std::lock_guard lock(mu_);
  loadLocked();
  // Example: forwarding recorded with restore "0", then recorded again with "1" after the daemon's
  // own change: the second is ignored, so the undo still goes back to 0.
  if (std::ranges::any_of(list_, [&](const HostChange& c) { return sameEntry(c, change.kind, change.subject); })) {
    return {};
  }
  std::vector<HostChange> next = list_;
  next.push_back(change);
  return saveLocked(next);
}

Status HostJournal::Forget(ChangeKind kind, const std::string& subject) {
  std::lock_guard lock(mu_);
  loadLocked();
  std::vector<HostChange> next = list_;
  // When nothing matches, nothing is written.
  if (std::erase_if(next, [&](const HostChange& c) { return sameEntry(c, kind, subject); }) == 0) return {};
  if (auto ok = saveLocked(next); !ok) {
    // Undone all the same: a stale entry only makes the next start put back the old value.
    list_ = std::move(next);
    return ok;
  }
  return {};
}

// Returns a copy, so callers can iterate without holding the lock.
std::vector<HostChange> HostJournal::Recorded() {
  std::lock_guard lock(mu_);
  loadLocked();
  return list_;
}

// Iterates over a copy, so the rewrites that Forget makes during the loop do not disturb the
// iteration.
void UndoRecorded(HostJournal& journal, const std::function<Status(const HostChange&)>& undo) {
  std::vector<HostChange> left = journal.Recorded();
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    log::Printf("[daemon] undoing a change left by an earlier run: %s", it->Describe());
    if (auto ok = undo(*it); !ok) {
      log::Printf("[daemon] could not undo %s: %v (kept for the next start)", it->Describe(), ok.error());
      continue;
    }
    // A failed Forget is only logged, because the change is already undone.
    if (auto ok = journal.Forget(it->kind, it->subject); !ok) log::Printf("[daemon] %v", ok.error());
  }
}

}  // namespace tavrin::platform
