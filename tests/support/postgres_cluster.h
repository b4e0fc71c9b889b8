// A throwaway PostgreSQL cluster for tests: initdb and pg_ctl on a temporary directory, reached
// only by a Unix socket in that directory, run by an unprivileged account when the test runs as
// root (the server refuses root). Started on first use, stopped and removed when the test
// program exits, failed tests included.
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrin::testing {

class PostgresCluster {
 public:
  // The cluster, or null with why set to a plain reason.
  static PostgresCluster* Shared(std::string* why) {
    static PostgresCluster cluster;
    if (!cluster.why_.empty()) {
      *why = cluster.why_;
      return nullptr;
    }
    return &cluster;
  }

  // The URI of a new, empty database.
  std::string NewDatabase() {
    static std::atomic<int> next{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    PGconn* c = PQconnectdb(("host=" + dir_.string() + " user=tavrin dbname=postgres").c_str());
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    return ok ? Uri(name) : "postgresql:///no-database-made";
  }

  std::string Uri(const std::string& db) const { return "postgresql:///" + db + "?host=" + dir_.string() + "&user=tavrin"; }

  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

 private:
  PostgresCluster() {
    for (const char* version : {"17", "16", "15", "14", "13"}) {
      std::filesystem::path bin = std::filesystem::path("/usr/lib/postgresql") / version / "bin";
      if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl")) {
        bin_ = bin;
        break;
      }
    }
    if (bin_.empty()) {
      why_ = "PostgreSQL is not installed (Debian package postgresql)";
      return;
    }
    char tmpl[] = "/tmp/pgtest-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why_ = "cannot make a temporary directory";
      return;
    }
    dir_ = tmpl;
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody || ::chown(tmpl, nobody->pw_uid, nobody->pw_gid) != 0) {
        why_ = "running as root and cannot hand the cluster's directory to the account nobody";
        return;
      }
      as_ = "runuser -u nobody -- ";
    }
    started_ = Sh(bin_ / "initdb", "-D " + Data() + " -A trust -U tavrin --no-sync -E UTF8") &&
               Sh(bin_ / "pg_ctl", "-D " + Data() + " -l " + (dir_ / "log").string() +
                                       " -w -t 30 -o \"-c listen_addresses= -k " + dir_.string() +
                                       " -c fsync=off -c max_connections=200\" start");
    if (!started_) why_ = "the test's PostgreSQL cluster did not start; see " + (dir_ / "log").string();
  }

  ~PostgresCluster() {
    if (started_) Sh(bin_ / "pg_ctl", "-D " + Data() + " -m immediate -w stop");
    // The log stays where it is when the cluster could not start, to say why.
    if (!dir_.empty() && (started_ || why_.empty())) std::filesystem::remove_all(dir_);
  }

  std::string Data() const { return (dir_ / "data").string(); }

  bool Sh(const std::filesystem::path& program, const std::string& args) const {
    const std::string command = as_ + program.string() + " " + args + " >>" + (dir_ / "setup.log").string() + " 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::filesystem::path bin_;
  std::filesystem::path dir_;
  std::string as_;
  bool started_ = false;
  std::string why_;
};

}  // namespace tavrin::testing
