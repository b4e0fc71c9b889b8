// The tables the mesh is kept in, in SQL that SQLite and PostgreSQL both take: the first schema
// version of every backend.
#pragma once

namespace tavrin::devcontrol {

inline constexpr const char* kMeshTables = R"sql(
CREATE TABLE nodes (
  id TEXT PRIMARY KEY,
  node_key TEXT NOT NULL UNIQUE,
  ipv4 TEXT NOT NULL UNIQUE,
  record TEXT NOT NULL
);
CREATE TABLE policy (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  record TEXT NOT NULL
);
CREATE TABLE auth_keys (
  id TEXT PRIMARY KEY,
  record TEXT NOT NULL
);
CREATE TABLE steps (
  name TEXT PRIMARY KEY
);
)sql";

}  // namespace tavrin::devcontrol
