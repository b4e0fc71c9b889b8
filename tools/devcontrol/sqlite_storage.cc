// The mesh in one SQLite database: WAL journal, every commit synced before it returns.
#include <sqlite3.h>

#include <memory>

#include "base/format.h"
#include "base/status.h"
#include "base/strings.h"
#include "mesh_schema.h"
#include "policy_json.h"
#include "postgres_storage.h"
#include "storage.h"

namespace tavrin::devcontrol {
namespace {

using nlohmann::json;

// Each entry takes the schema from the version before it to its own (its index + 1); the
// version a database has reached is its user_version.
const char* const kMigrations[] = {kMeshTables};

// Deleter for db_. sqlite3_close_v2 also accepts a null handle, so closing after a failed open is
// harmless.
struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// Deleter for Statement, so every return path of a caller finalizes its prepared statement.
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Storage over one SQLite connection. Every write and each once-only step runs in a BEGIN
// IMMEDIATE transaction. Records are kept as JSON text, with a few key columns beside them.
class SQLiteStorage final : public Storage {
 public:
  // Takes ownership of db even when it is null or from a failed open, so the handle is closed on
  // every path.
  explicit SQLiteStorage(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  Status Migrate() {
    // These are set on each open: WAL mode persists in the file, but synchronous and foreign_keys
    // are per-connection settings in SQLite.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
      if (auto ok = Exec(pragma); !ok) return ok;
    }
    // Waits up to 5000 ms for another connection's lock before a statement fails with SQLITE_BUSY.
    sqlite3_busy_timeout(db_.get(), 5000);
    auto version = UserVersion();
    if (!version) return Fail(version.error());
    const int latest = static_cast<int>(std::size(kMigrations));
    // A database migrated by a newer program is refused rather than used with a schema this code
    // does not know.
    if (*version > latest) {
      return Fail(Format("%s: schema version %d is newer than this program's %d", path_, *version, latest));
    }
    // Each step runs together with its user_version bump in one transaction, so a failure leaves
    // the database at the last completed version. From version 0 with one migration,
    // kMigrations[0] runs and user_version becomes 1.
    for (int v = *version; v < latest; ++v) {
      auto ok = Transaction([&]() -> Status {
        if (auto ran = Exec(kMigrations[v]); !ran) return ran;
        return Exec(Format("PRAGMA user_version=%d", v + 1));
      });
      if (!ok) return Fail(Errorf("%s: migrate to schema version %d: %w", path_, v + 1, ok.error()));
    }
    return {};
  }

  // Rebuilds the whole mesh from the tables; one unreadable record fails the load.
  Result<MeshState> Load() override {
    MeshState state;
    auto nodes = Records("SELECT record FROM nodes ORDER BY id", NodeFromJSON);
    if (!nodes) return Fail(nodes.error());
    state.nodes = std::move(*nodes);
    auto policy = Records("SELECT record FROM policy", PolicyFromJSON);
    if (!policy) return Fail(policy.error());
    // Apply writes only the row with singleton = 1; with no row, state.policy keeps its default.
    if (!policy->empty()) state.policy = std::move(policy->front());
    auto keys = Records("SELECT record FROM auth_keys ORDER BY id", AuthKeyFromJSON);
    if (!keys) return Fail(keys.error());
    state.auth_keys = std::move(*keys);
    return state;
  }

  Status Commit(const std::vector<Change>& changes) override {
    return Transaction([&] { return Apply(changes); });
  }

  // The step's name is checked and recorded in the same transaction as its changes, so those
  // changes are applied at most once per database, even across restarts. A failure rolls back
  // both.
  Status RunOnce(const std::string& step, const std::function<Result<std::vector<Change>>()>& make) override {
    return Transaction([&]() -> Status {
      auto done = Column("SELECT name FROM steps WHERE name = ?", {step});
      if (!done) return Fail(done.error());
      if (!done->empty()) return {};
      auto changes = make();
      if (!changes) return Fail(changes.error());
      if (auto ok = Apply(*changes); !ok) return ok;
      return Run("INSERT INTO steps (name) VALUES (?)", {step});
    });
  }

  // Reading user_version is enough to show that the connection and file still answer.
  Status Check() override {
    auto v = UserVersion();
    if (!v) return Fail(v.error());
    return {};
  }

 private:
  Error SQLError(std::string_view what) const {
    // sqlite3_errmsg describes the connection's latest failure, so this must be called right after
    // the failing call.
    return Error(Format("%s: %s: %s", path_, what, sqlite3_errmsg(db_.get())));
  }

  Status Exec(const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec runs every statement in sql; the message it allocates is copied into the error,
    // then freed with sqlite3_free.
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      return Fail(Format("%s: %s", path_, text));
    }
    return {};
  }

  Result<Statement> Prepare(const std::string& sql, const std::vector<std::string>& args) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return Fail(SQLError("prepare"));
    Statement stmt(raw);
    for (size_t i = 0; i < args.size(); ++i) {
      // Placeholders are numbered from 1. SQLITE_TRANSIENT makes SQLite copy the text, so args
      // need not outlive the statement.
      if (sqlite3_bind_text(raw, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                            SQLITE_TRANSIENT) != SQLITE_OK) {
        return Fail(SQLError("bind"));
      }
    }
    return stmt;
  }

  Status Run(const std::string& sql, const std::vector<std::string>& args) {
    auto stmt = Prepare(sql, args);
    if (!stmt) return Fail(stmt.error());
    // Only statements that return no rows belong here; a row or an error both count as a failed
    // write.
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return Fail(SQLError("write"));
    return {};
  }

  // The first column of every row.
  Result<std::vector<std::string>> Column(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto stmt = Prepare(sql, args);
    if (!stmt) return Fail(stmt.error());
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
      // A NULL column reads as an empty string.
      out.emplace_back(text ? text : "");
    }
    // The loop ends on SQLITE_DONE or on an error; only DONE means every row was read.
    if (rc != SQLITE_DONE) return Fail(SQLError("read"));
    return out;
  }

  // The JSON records sql selects, each read by parse.
  template <typename T>
  Result<std::vector<T>> Records(const std::string& sql, Result<T> (*parse)(const json&)) {
    auto texts = Column(sql);
    if (!texts) return Fail(texts.error());
    std::vector<T> out;
    for (const auto& text : *texts) {
      // Parsing runs without exceptions: bad text becomes a discarded JSON value, and it is left
      // to parse to refuse it.
      auto record = parse(json::parse(text, nullptr, false));
      if (!record) return Fail(Errorf("%s: %w", path_, record.error()));
      out.push_back(std::move(*record));
    }
    return out;
  }

  Result<int> UserVersion() {
    auto v = Column("PRAGMA user_version");
    if (!v) return Fail(v.error());
    // An empty result counts as version 0.
    return v->empty() ? 0 : std::stoi(v->front());
  }

  Status Transaction(const std::function<Status()>& body) {
    // IMMEDIATE takes the write lock at the start, so competing writers wait on busy_timeout at
    // BEGIN instead of failing midway when a read lock would have to be upgraded.
    if (auto ok = Exec("BEGIN IMMEDIATE"); !ok) return ok;
    auto ok = body();
    if (ok) ok = Exec("COMMIT");
    // A failed COMMIT may leave the transaction open; ROLLBACK closes it either way.
    if (!ok && !sqlite3_get_autocommit(db_.get())) (void)Exec("ROLLBACK");
    return ok;
  }

  // Compact output; invalid UTF-8 is replaced instead of throwing.
  static std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

  // Applies changes in order and stops at the first failure, leaving rollback to the enclosing
  // Transaction.
  Status Apply(const std::vector<Change>& changes) {
    for (const auto& c : changes) {
      Status ok;
      switch (c.kind) {
        case Change::Kind::kPutNode:
          // An upsert keyed by id, so the node_key and ipv4 columns always follow the stored
          // record.
          ok = Run("INSERT INTO nodes (id, node_key, ipv4, record) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT (id) DO UPDATE SET node_key = ?2, ipv4 = ?3, record = ?4",
                   {c.node.id, c.node.node_key, c.node.ipv4, Dump(NodeToJSON(c.node))});
          break;
        case Change::Kind::kDeleteNode:
          ok = Run("DELETE FROM nodes WHERE id = ?", {c.node.id});
          break;
        case Change::Kind::kSetPolicy:
          ok = Run("INSERT INTO policy (singleton, record) VALUES (1, ?1) ON CONFLICT (singleton) DO UPDATE SET record = ?1",
                   {Dump(PolicyToJSON(c.policy))});
          break;
        case Change::Kind::kPutAuthKey:
          // A claim updates the key only while its record is not marked used, where a missing used
          // field counts as unused. So of two claims on a one-time key, only the first changes a
          // row; the second, or an unknown id, changes none and fails with KeyAlreadyUsed.
          if (c.claim) {
            ok = Run("UPDATE auth_keys SET record = ?2 WHERE id = ?1 AND COALESCE(json_extract(record, '$.used'), 0) = 0",
                     {c.auth_key.id, Dump(AuthKeyToJSON(c.auth_key))});
            if (ok && sqlite3_changes(db_.get()) != 1) ok = Fail(KeyAlreadyUsed());
            break;
          }
          // Not a claim: the key is inserted or overwritten unconditionally.
          ok = Run("INSERT INTO auth_keys (id, record) VALUES (?1, ?2) ON CONFLICT (id) DO UPDATE SET record = ?2",
                   {c.auth_key.id, Dump(AuthKeyToJSON(c.auth_key))});
          break;
      }
      if (!ok) return ok;
    }
    return {};
  }

  std::unique_ptr<sqlite3, CloseDB> db_;
  std::string path_;
};

Result<std::unique_ptr<Storage>> OpenSQLiteStorage(const std::string& path) {
  sqlite3* raw = nullptr;
  // FULLMUTEX serializes use of the connection, so it may be shared between threads.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // Wrapped before rc is checked: SQLite can return a handle even when opening fails, and that
  // handle must still be closed.
  auto storage = std::make_unique<SQLiteStorage>(raw, path);
  // sqlite3_errmsg needs a handle; without one, only the generic text for the code is available.
  if (rc != SQLITE_OK) return Fail(Format("open %s: %s", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  if (auto ok = storage->Migrate(); !ok) return Fail(ok.error());
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace

// A key that is already used is reported as Unauthenticated with this text.
Error KeyAlreadyUsed() { return StatusError(StatusCode::Unauthenticated, "invalid pre-auth key"); }

Result<std::unique_ptr<Storage>> OpenStorage(const std::string& url) {
  constexpr std::string_view kSQLite = "sqlite:";
  // "sqlite:" needs a path after it: "sqlite:mesh.db" opens mesh.db, while a bare "sqlite:" falls
  // through to the error.
  if (url.starts_with(kSQLite) && url.size() > kSQLite.size()) return OpenSQLiteStorage(url.substr(kSQLite.size()));
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return OpenPostgresStorage(url);
  return Fail(Format("database %q: use sqlite:<path> or postgres://...", url));
}

}  // namespace tavrin::devcontrol
