// The mesh in PostgreSQL. Every commit also appends its changes to a numbered feed and
// notifies the servers listening; each reads the feed past the last number it applied. Commits
// take one lock for their whole transaction, so feed numbers follow commit order and a reader
// never skips a number that commits later.
#include "postgres_storage.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "change_json.h"
#include "mesh_schema.h"
#include "policy_json.h"

namespace tavrin::devcontrol {
namespace {

using nlohmann::json;

// Notifications on this channel carry only a feed number; listeners read the feed itself to learn
// the changes.
constexpr const char* kChannel = "tavrin_changes";
// Held by every writing transaction (pg_advisory_xact_lock): one writer at a time.
constexpr const char* kWriteLock = "SELECT pg_advisory_xact_lock(7486945235)";

// Each entry takes the schema from the version before it to its own (its index + 1).
const char* const kMigrations[] = {
    kMeshTables,
    R"sql(
CREATE TABLE changes (
  seq BIGSERIAL PRIMARY KEY,
  changes TEXT NOT NULL,
  committed TIMESTAMPTZ NOT NULL DEFAULT now()
);
)sql",
};

// Deleters that let unique_ptr close connections and free results with libpq's own functions.
struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct Clear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, Finish>;
using Rows = std::unique_ptr<PGresult, Clear>;

// The connection's database, for messages: never the URI, which may hold a password.
std::string Where(PGconn* c) {
  // PQdb and PQhost may return null, which is shown as "?".
  const char* db = PQdb(c);
  const char* host = PQhost(c);
  return Format("postgres %s@%s", db ? db : "?", host ? host : "?");
}

Result<Conn> Connect(const std::string& url) {
  // PQconnectdb returns an object even when connecting fails, so the status is checked as well. On
  // failure the Conn still frees the object when it goes out of scope.
  Conn c(PQconnectdb(url.c_str()));
  // Null only when libpq could not allocate the connection object at all.
  if (!c) return Fail("postgres: out of memory");
  if (PQstatus(c.get()) != CONNECTION_OK) {
    std::string message = PQerrorMessage(c.get());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return Fail(Format("%s: connect: %s", Where(c.get()), message));
  }
  return c;
}

// Runs sql with text parameters $1.. and returns its rows.
Result<Rows> Query(PGconn* c, const std::string& sql, const std::vector<std::string>& args = {}) {
  // The pointers stay valid because args outlives the call. With null type, length and format
  // arrays, the server infers each parameter's type and every value travels as text, as do the
  // results.
  std::vector<const char*> values;
  for (const auto& a : args) values.push_back(a.c_str());
  Rows r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  // A null result counts as a fatal error, and its message is then taken from the connection
  // instead.
  const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  // Both command results and row results count as success. Anything else becomes a failure that
  // names the database, with trailing newlines trimmed from the message.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return Fail(Format("%s: %s", Where(c), message));
  }
  return r;
}

// Like Query, but the rows are discarded.
Status Run(PGconn* c, const std::string& sql, const std::vector<std::string>& args = {}) {
  auto r = Query(c, sql, args);
  if (!r) return Fail(r.error());
  return {};
}

// Several statements, no parameters.
Status Script(PGconn* c, const char* sql) {
  // PQexec accepts several semicolon-separated statements and returns the result of the last one,
  // which is the only status checked here.
  Rows r(PQexec(c, sql));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    return Fail(Format("%s: %s", Where(c), r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c)));
  }
  return {};
}

// If begin fails, body never runs. A failure from body or from COMMIT sends ROLLBACK only while a
// transaction is still open. ROLLBACK's own result is ignored, so the first error is the one
// returned.
Status Transaction(PGconn* c, const char* begin, const std::function<Status()>& body) {
  if (auto ok = Run(c, begin); !ok) return ok;
  auto ok = body();
  if (ok) ok = Run(c, "COMMIT");
  if (!ok && PQtransactionStatus(c) != PQTRANS_IDLE) (void)Run(c, "ROLLBACK");
  return ok;
}

// Compact output. The replace handler substitutes invalid UTF-8 in strings instead of throwing, so
// dumping cannot fail on odd bytes.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parses the first column of each row as JSON and passes it to parse. The first record that fails
// stops the read and fails it as a whole.
template <typename T>
Result<std::vector<T>> Records(PGconn* c, const std::string& sql, Result<T> (*parse)(const json&)) {
  auto rows = Query(c, sql);
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  for (int i = 0; i < PQntuples(rows->get()); ++i) {
    // With exceptions off, malformed text yields a discarded value rather than throwing. Each
    // parser used here then fails on it, because it is not an object.
    auto record = parse(json::parse(PQgetvalue(rows->get(), i, 0), nullptr, false));
    if (!record) return Fail(Errorf("%s: %w", Where(c), record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// mu_ serialises every use of conn_ by Load, Commit, RunOnce, Check and CatchUp. The listener
// thread works on its own connection and shares only last_read_ and the wake pipe with them.
class PostgresStorage final : public Storage {
 public:
  PostgresStorage(std::string url, Conn conn) : url_(std::move(url)), conn_(std::move(conn)) {}
  // Stops and joins the listener before any member is destroyed, because that thread uses this
  // object.
  ~PostgresStorage() override { Follow(nullptr); }

  // Runs under the write lock, so servers starting together apply each migration once: a second
  // server waits, then finds the version already raised. An empty database gets a version row of
  // 0. For example, with stored version 1 and two entries, only kMigrations[1] runs and the
  // version becomes 2. It is one transaction, so a failed migration leaves the version as it was.
  Status Migrate() {
    MutexLock lock(mu_);
    PGconn* c = conn_.get();
    return Transaction(c, "BEGIN", [&]() -> Status {
      if (auto ok = Run(c, kWriteLock); !ok) return ok;
      if (auto ok = Run(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !ok) return ok;
      auto rows = Query(c, "SELECT version FROM schema_version");
      if (!rows) return Fail(rows.error());
      int version = 0;
      if (PQntuples(rows->get()) == 0) {
        if (auto ok = Run(c, "INSERT INTO schema_version (version) VALUES (0)"); !ok) return ok;
      } else {
        version = std::atoi(PQgetvalue(rows->get(), 0, 0));
      }
      const int latest = static_cast<int>(std::size(kMigrations));
      // A database migrated by a newer program is refused rather than used with tables this code
      // does not know.
      if (version > latest) {
        return Fail(Format("%s: schema version %d is newer than this program's %d", Where(c), version, latest));
      }
      for (int v = version; v < latest; ++v) {
        if (auto ok = Script(c, kMigrations[v]); !ok) {
          return Fail(Errorf("migrate to schema version %d: %w", v + 1, ok.error()));
        }
      }
      return Run(c, "UPDATE schema_version SET version = $1", {std::to_string(latest)});
    });
  }

  Result<MeshState> Load() override {
    MutexLock lock(mu_);
    // Reconnects first when the connection has dropped.
    if (auto ok = Reconnect(); !ok) return Fail(ok.error());
    PGconn* c = conn_.get();
    MeshState state;
    int64_t last = 0;
    // One snapshot: the state and the feed number it includes agree.
    auto ok = Transaction(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", [&]() -> Status {
      auto nodes = Records(c, "SELECT record FROM nodes ORDER BY id", NodeFromJSON);
      if (!nodes) return Fail(nodes.error());
      state.nodes = std::move(*nodes);
      auto policy = Records(c, "SELECT record FROM policy", PolicyFromJSON);
      if (!policy) return Fail(policy.error());
      // Apply only ever writes the row with singleton 1. With no row, state keeps its default
      // policy.
      if (!policy->empty()) state.policy = std::move(policy->front());
      auto keys = Records(c, "SELECT record FROM auth_keys ORDER BY id", AuthKeyFromJSON);
      if (!keys) return Fail(keys.error());
      state.auth_keys = std::move(*keys);
      // COALESCE gives 0 for an empty feed, so a fresh database starts reading from the first
      // number.
      auto seq = Query(c, "SELECT COALESCE(MAX(seq), 0) FROM changes");
      if (!seq) return Fail(seq.error());
      last = std::atoll(PQgetvalue(seq->get(), 0, 0));
      return {};
    });
    if (!ok) return Fail(ok.error());
    // Set only after a successful snapshot, so later reads return exactly the commits this state
    // lacks.
    last_read_ = last;
    return state;
  }

  // Every commit takes the write lock first, so commits on any server run one at a time and their
  // feed rows are numbered in commit order.
  Status Commit(const std::vector<Change>& changes) override {
    MutexLock lock(mu_);
    if (auto ok = Reconnect(); !ok) return ok;
    PGconn* c = conn_.get();
    return Transaction(c, "BEGIN", [&]() -> Status {
      if (auto ok = Run(c, kWriteLock); !ok) return ok;
      return Apply(c, changes);
    });
  }

  // Runs make, and applies its changes, only when steps has no row for step. The check, the
  // changes and the step's row commit together under the write lock, so across all servers a step
  // runs at most once. If make fails, nothing is written.
  Status RunOnce(const std::string& step, const std::function<Result<std::vector<Change>>()>& make) override {
    MutexLock lock(mu_);
    if (auto ok = Reconnect(); !ok) return ok;
    PGconn* c = conn_.get();
    return Transaction(c, "BEGIN", [&]() -> Status {
      if (auto ok = Run(c, kWriteLock); !ok) return ok;
      auto done = Query(c, "SELECT name FROM steps WHERE name = $1", {step});
      if (!done) return Fail(done.error());
      // Already done: the empty transaction commits and the call reports success.
      if (PQntuples(done->get()) > 0) return {};
      auto changes = make();
      if (!changes) return Fail(changes.error());
      if (auto ok = Apply(c, *changes); !ok) return ok;
      return Run(c, "INSERT INTO steps (name) VALUES ($1)", {step});
    });
  }

  // A trivial query that reports whether the database answers, after reconnecting if needed.
  Status Check() override {
    MutexLock lock(mu_);
    if (auto ok = Reconnect(); !ok) return ok;
    return Run(conn_.get(), "SELECT 1");
  }

  void Follow(std::function<void(const ReadChanges& read)> apply) override {
    // Any running listener is stopped by writing a byte to the wake pipe, then joined before the
    // pipe is closed. A null apply, as from the destructor, only stops it.
    if (listener_.joinable()) {
      char b = 0;
      (void)!write(wake_[1], &b, 1);
      listener_.join();
      close(wake_[0]);
      close(wake_[1]);
    }
    if (!apply) return;
    // The pipe must exist before the thread starts, because Wait polls it. Without a pipe, no
    // following happens at all.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      log::Printf("[devcontrol] cannot follow other servers' changes: no pipe");
      return;
    }
    listener_ = std::thread([this, apply = std::move(apply)] { Listen(apply); });
  }

  void CatchUp(const std::function<void(const ReadChanges& read)>& apply) override {
    // apply receives a reader that uses the commit connection under mu_, and decides itself when
    // to call it.
    apply([this]() -> Result<std::vector<Change>> {
      MutexLock lock(mu_);
      if (auto ok = Reconnect(); !ok) return Fail(ok.error());
      return ReadFeed(conn_.get());
    });
  }

 private:
  // A connection that dropped is opened again for the next statement.
  Status Reconnect() REQUIRES(mu_) {
    if (PQstatus(conn_.get()) == CONNECTION_OK) return {};
    auto c = Connect(url_);
    if (!c) return Fail(c.error());
    conn_ = std::move(*c);
    return {};
  }

  // Writes each change in order and stops at the first failure, which the enclosing transaction
  // rolls back. A non-empty list then becomes one feed row holding all of it, and that row's
  // number is announced.
  Status Apply(PGconn* c, const std::vector<Change>& changes) {
    for (const auto& ch : changes) {
      Status ok;
      switch (ch.kind) {
        case Change::Kind::kPutNode:
          ok = Run(c,
                   "INSERT INTO nodes (id, node_key, ipv4, record) VALUES ($1, $2, $3, $4) "
                   "ON CONFLICT (id) DO UPDATE SET node_key = $2, ipv4 = $3, record = $4",
                   {ch.node.id, ch.node.node_key, ch.node.ipv4, Dump(NodeToJSON(ch.node))});
          break;
        case Change::Kind::kDeleteNode:
          ok = Run(c, "DELETE FROM nodes WHERE id = $1", {ch.node.id});
          break;
        case Change::Kind::kSetPolicy:
          ok = Run(c,
                   "INSERT INTO policy (singleton, record) VALUES (1, $1) "
                   "ON CONFLICT (singleton) DO UPDATE SET record = $1",
                   {Dump(PolicyToJSON(ch.policy))});
          break;
        case Change::Kind::kPutAuthKey:
          // A claim updates the key only while its stored record is not marked used; a missing
          // used counts as false. If no row matches, because the key is used or absent, the change
          // fails with KeyAlreadyUsed and the transaction rolls back.
          if (ch.claim) {
            auto claimed = Query(c,
                                 "UPDATE auth_keys SET record = $2 WHERE id = $1 "
                                 "AND NOT COALESCE((record::jsonb ->> 'used')::boolean, false)",
                                 {ch.auth_key.id, Dump(AuthKeyToJSON(ch.auth_key))});
            if (!claimed) ok = Fail(claimed.error());
            // PQcmdTuples gives the count of affected rows as text.
            if (claimed && std::string_view(PQcmdTuples(claimed->get())) != "1") ok = Fail(KeyAlreadyUsed());
            break;
          }
          ok = Run(c, "INSERT INTO auth_keys (id, record) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET record = $2",
                   {ch.auth_key.id, Dump(AuthKeyToJSON(ch.auth_key))});
          break;
      }
      if (!ok) return ok;
    }
    // An empty list writes no feed row and sends no notification.
    if (changes.empty()) return {};
    auto seq = Query(c, "INSERT INTO changes (changes) VALUES ($1) RETURNING seq", {Dump(ChangesToJSON(changes))});
    if (!seq) return Fail(seq.error());
    // Delivered at commit, and only if it commits.
    return Run(c, "SELECT pg_notify($1, $2)", {kChannel, PQgetvalue(seq->get(), 0, 0)});
  }

  // The feed past last_read_, read on c (the listener's own connection, or the one for commits).
  Result<std::vector<Change>> ReadFeed(PGconn* c) {
    // Concatenates the changes of every feed row past last_read_, in feed order. For example, with
    // last_read_ at 5 and rows 6 and 7, it returns 6's changes then 7's and leaves last_read_ at
    // 7. On any failure last_read_ is unchanged, so the same rows are read again next time.
    auto rows = Query(c, "SELECT seq, changes FROM changes WHERE seq > $1 ORDER BY seq",
                      {std::to_string(last_read_.load())});
    if (!rows) return Fail(rows.error());
    std::vector<Change> out;
    for (int i = 0; i < PQntuples(rows->get()); ++i) {
      auto changes = ChangesFromJSON(json::parse(PQgetvalue(rows->get(), i, 1), nullptr, false));
      if (!changes) return Fail(Errorf("%s: change %s: %w", Where(c), PQgetvalue(rows->get(), i, 0), changes.error()));
      out.insert(out.end(), std::make_move_iterator(changes->begin()), std::make_move_iterator(changes->end()));
    }
    if (const int n = PQntuples(rows->get()); n > 0) last_read_ = std::atoll(PQgetvalue(rows->get(), n - 1, 0));
    return out;
  }

  // Waits up to ms for a notification on c; false once told to stop.
  bool Wait(PGconn* c, int ms) {
    // With no connection only the pipe is polled, which makes an ms-long sleep that a stop cuts
    // short; an ms of -1 waits without limit. The pipe is never read, so once written it stays
    // readable and every later Wait returns false.
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {c ? PQsocket(c) : -1, POLLIN, 0}};
    (void)poll(fds, c ? 2 : 1, ms);
    return !(fds[0].revents & POLLIN);
  }

  // Loops until stopped: connect, LISTEN, apply what was missed, then read the feed whenever
  // notifications arrive. A failed connect or LISTEN is logged once per run of failures and
  // retried every second.
  void Listen(const std::function<void(const ReadChanges&)>& apply) {
    bool warned = false;
    while (true) {
      auto conn = Connect(url_);
      Status listening = conn ? Run(conn->get(), Format("LISTEN %s", kChannel)) : Fail(conn.error());
      if (!listening) {
        if (!warned) log::Printf("[devcontrol] not following other servers' changes, retrying: %v", listening.error());
        warned = true;
        if (!Wait(nullptr, 1000)) return;
        continue;
      }
      warned = false;
      PGconn* c = conn->get();
      // Reads on the listener's own connection, so it never takes mu_.
      const ReadChanges read = [&] { return ReadFeed(c); };
      // What was committed before LISTEN took hold, then whatever each notification announces.
      apply(read);
      while (PQstatus(c) == CONNECTION_OK) {
        if (!Wait(c, -1)) return;
        // Fails once the connection is broken; breaking out of the loop makes the outer loop
        // reconnect.
        if (!PQconsumeInput(c)) break;
        bool notified = false;
        // Payloads are not needed, because ReadFeed starts from last_read_. The notifications are
        // only drained, so several of them lead to one read.
        while (PGnotify* n = PQnotifies(c)) {
          notified = true;
          PQfreemem(n);
        }
        if (notified) apply(read);
      }
      log::Printf("[devcontrol] lost the connection following other servers' changes; reconnecting");
    }
  }

  const std::string url_;
  Mutex mu_;
  Conn conn_ GUARDED_BY(mu_);
  // Atomic because the listener thread and callers under mu_ both read and advance it.
  std::atomic<int64_t> last_read_{0};
  std::thread listener_;
  // The wake pipe: Follow writes to [1] to stop the listener, and Wait polls [0].
  int wake_[2] = {-1, -1};
};

}  // namespace

// Connecting once here fails early on a bad URI, and the schema is migrated before the storage is
// handed out.
Result<std::unique_ptr<Storage>> OpenPostgresStorage(const std::string& url) {
  auto conn = Connect(url);
  if (!conn) return Fail(conn.error());
  auto storage = std::make_unique<PostgresStorage>(url, std::move(*conn));
  if (auto ok = storage->Migrate(); !ok) return Fail(ok.error());
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace tavrin::devcontrol
