/*
 * Installs and removes the service as a systemd unit, using paths and the systemctl command from
 * SystemdLayout. Install checks the Config, the binary's location and the process's rights before
 * writing anything. It then writes the key file, the unit file and the state directory, reloads
 * and restarts the unit, and polls systemctl until the unit is active or has failed. Uninstall
 * removes the unit when there is one and always removes the key file. Reading back parses the unit
 * file, with the auth key taken from the layout's key file.
 */
#include "service/systemd_host.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "client/files.h"
#include "platform/accounts.h"
#include "platform/command.h"
#include "service/auth_key_file.h"
#include "service/env_values.h"
#include "service/systemd_unit.h"

namespace tavrin::service {
namespace {

constexpr char kUnit[] = "tavrin.service";

// The unit's PrivateTmp=yes gives the service empty /tmp and /var/tmp of its own, so a
// program there (or a link to one there) would be missing at every start.
Status checkVisibleToService(const std::string& binary) {
  std::error_code ec;
  // Resolves symbolic links in the existing part of the path, so a link elsewhere that points into
  // /tmp is caught too.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(binary, ec);
  if (ec) return Fail(Format("resolve binary path %s: %s", binary, ec.message()));
  for (const std::filesystem::path hidden : {"/tmp", "/var/tmp"}) {
    // Compares whole path components: "/tmp/x/tavrin" matches "/tmp", but "/tmpfoo/tavrin" does
    // not.
    auto [end, at] = std::mismatch(hidden.begin(), hidden.end(), resolved.begin(), resolved.end());
    if (end != hidden.end()) continue;
    return Fail(Format("binary %s is under %s, which the service cannot see (its unit has PrivateTmp=yes); "
                       "install the program elsewhere, for example /usr/local/bin, and pass --binary",
                       resolved.string(), hidden.string()));
  }
  return {};
}

class SystemdHost : public ServiceHost {
 public:
  explicit SystemdHost(SystemdLayout layout) : layout_(std::move(layout)) {}

  std::string System() const override { return "linux"; }
  std::string AuthKeyFile() const override { return layout_.authKeyFile; }
  std::string ElevationAdvice() const override { return "run it as root, for example with sudo"; }
  bool Elevated() const override { return platform::ProcessElevated(); }

  bool Installed() override { return std::filesystem::exists(layout_.unitPath); }

  Result<Config> ReadInstalled() override {
    auto text = client::ReadFileIfExists(layout_.unitPath);
    if (!text) return Fail(Errorf("read unit file: %w", text.error()));
    if (!*text) return Fail(Format("read unit file: %s does not exist", layout_.unitPath));
    return ParseSystemdUnit(**text, layout_.authKeyFile);
  }

  Status Install(const Config& in) override {
    Config cfg = in.WithDefaults("linux");
    // The unit is rendered, which also validates the Config, before the privilege check, so a bad
    // setting is reported even without root.
    auto unit = RenderSystemdUnit(cfg);
    if (!unit) return Fail(unit.error());
    if (auto ok = checkVisibleToService(cfg.BinaryPath); !ok) return ok;
    if (!Elevated()) return Fail(Format("install must run with administrative privileges; %s", ElevationAdvice()));
    // The state directory and the key file are written before the unit, so the unit never refers
    // to a key that has not been stored yet.
    if (auto ok = client::MakeDirs(cfg.StateDir, 0700); !ok) return Fail(Errorf("create state dir: %w", ok.error()));
    if (auto ok = writeAuthKeyTo(layout_.authKeyFile, cfg.AuthKey); !ok) return ok;
    std::string unitDir = std::filesystem::path(layout_.unitPath).parent_path().string();
    // The unit directory and file are created readable by everyone (0755 and 0644), which is safe
    // because the key lives only in its own file.
    if (auto ok = client::MakeDirs(unitDir, 0755); !ok) return Fail(Errorf("write unit file: %w", ok.error()));
    if (auto ok = client::WriteFileAtomic(layout_.unitPath, *unit, 0644); !ok) {
      return Fail(Errorf("write unit file: %w", ok.error()));
    }
    // systemd reads the new or changed unit file only after daemon-reload, and enable and start
    // depend on it.
    if (auto ok = Systemctl("reload systemd", {"daemon-reload"}); !ok) return ok;
    if (auto ok = Systemctl("enable service", {"enable", kUnit}); !ok) return ok;
    // Stopped first, so that a reinstall always restarts with the new settings and the wait
    // below cannot mistake the old run for the new one.
    if (auto ok = Systemctl("stop service", {"stop", kUnit}); !ok) return ok;
    // --no-block returns at once. WaitUntilActive then waits for the outcome, so a failing start
    // is reported instead of leaving start blocked.
    if (auto ok = Systemctl("start service", {"start", "--no-block", kUnit}); !ok) return ok;
    return WaitUntilActive();
  }

  // The key goes too, even without a unit: a pre-auth key left behind would still let
  // whoever reads it join the mesh.
  Status Uninstall() override {
    if (!Elevated()) return Fail(Format("uninstall must run with administrative privileges; %s", ElevationAdvice()));
    // With no unit file, the stop, disable and reload steps are skipped, and only the key file is
    // removed.
    if (Installed()) {
      if (auto ok = Systemctl("stop service", {"stop", kUnit}); !ok) return ok;
      if (auto ok = Systemctl("disable service", {"disable", kUnit}); !ok) return ok;
      std::error_code ec;
      // remove returns false without an error code when the file is already gone, and that case
      // counts as success.
      if (!std::filesystem::remove(layout_.unitPath, ec) && ec) {
        return Fail(Errorf("remove unit file: %w", Error(ec.message())));
      }
      if (auto ok = Systemctl("reload systemd", {"daemon-reload"}); !ok) return ok;
    }
    std::error_code ec;
    if (!std::filesystem::remove(layout_.authKeyFile, ec) && ec) {
      return Fail(Errorf("remove auth key file: %w", Error(ec.message())));
    }
    return {};
  }

  Result<ControlAccount> LookupControlUser(std::string_view name) override {
    std::string_view trimmed = TrimSpace(name);
    if (trimmed.empty()) return Fail(std::string("empty control user"));
    auto account = platform::LookupAccount(trimmed);
    if (!account) return Fail(account.error());
    // A Linux control account never carries a SID.
    return ControlAccount{account->uid, account->gid, ""};
  }

  std::optional<ControlAccount> DetectControlUser() override {
    // sudo names the account it was run from; root itself needs no extra grant.
    int64_t uid = atoiOrZero(envDefault("SUDO_UID", ""));
    // A missing, malformed or zero SUDO_UID all mean no account to grant.
    if (uid <= 0) return std::nullopt;
    // A missing or malformed SUDO_GID reads as 0.
    return ControlAccount{uid, atoiOrZero(envDefault("SUDO_GID", "")), ""};
  }

 private:
  Status Systemctl(const char* what, std::vector<std::string> args) {
    // The command's output is discarded, and only a failure, wrapped with the step's name, reaches
    // the caller.
    if (auto out = platform::RunCommand(layout_.systemctl, args); !out) return Fail(Errorf("%s: %w", what, out.error()));
    return {};
  }

  Result<std::map<std::string, std::string>> Show() {
    auto out = platform::RunCommand(layout_.systemctl,
                                    {"show", "-p", "ActiveState", "-p", "SubState", "-p", "ExecMainStatus", kUnit});
    if (!out) return Fail(Errorf("query service: %w", out.error()));
    std::map<std::string, std::string> props;
    for (const auto& line : SplitTrimmed(*out, '\n')) {
      size_t eq = line.find('=');
      // Lines without "=" are skipped. Properties that are absent read as empty through operator[]
      // in WaitUntilActive.
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return props;
  }

  Status WaitUntilActive() {
    auto deadline = std::chrono::steady_clock::now() + layout_.startTimeout;
    for (;;) {
      auto props = Show();
      if (!props) return Fail(props.error());
      const std::string& active = (*props)["ActiveState"];
      if (active == "active") return {};
      // The SubState "auto-restart" means the process exited and systemd is waiting to restart it,
      // so this counts as a failure rather than a reason to keep waiting.
      if (active == "failed" || (*props)["SubState"] == "auto-restart") {
        return Fail(Format("the service stopped right after starting (exit code %d); see journalctl -u %s",
                           atoiOrZero((*props)["ExecMainStatus"]), kUnit));
      }
      // The deadline is checked only after a status query, so there is always at least one check,
      // even with a zero timeout.
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(Format("the service is still %s after %v", active.empty() ? "unknown" : active,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(layout_.startTimeout)));
      }
      // Polls every 200 ms until the unit is active, has failed, or the deadline has passed.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  SystemdLayout layout_;
};

}  // namespace

// The only way to build a SystemdHost, returned as a ServiceHost that owns its layout.
std::unique_ptr<ServiceHost> NewSystemdHost(SystemdLayout layout) {
  return std::make_unique<SystemdHost>(std::move(layout));
}

}  // namespace tavrin::service
