/*
 * A ServiceHost for the Windows service manager, configured by the names and paths in
 * WindowsLayout. Install completes and renders the config, requires elevation, creates the state
 * directory and restricts its access, writes the auth key file, then registers the service with
 * its command line, environment, log path, start timeout and recovery choice. ReadInstalled reads
 * the registered command line and environment back into a Config. Uninstall removes the key file
 * before removing the service. Control users are identified only by SID, and the numeric fields of
 * a ControlAccount are left at zero.
 */
#include "service/windows_host.h"

#include <filesystem>

#include "base/format.h"
#include "client/files.h"
#include "platform/accounts.h"
#include "platform/windows_service.h"
#include "service/service_log.h"
#include "service/stored_service.h"

namespace tavrin::service {
namespace {

constexpr char kDescription[] = "Tavrin mesh VPN client: keeps this device connected to its mesh.";

class WindowsHost : public ServiceHost {
 public:
  explicit WindowsHost(WindowsLayout layout) : layout_(std::move(layout)) {}

  std::string System() const override { return "windows"; }
  std::string AuthKeyFile() const override { return layout_.authKeyFile; }
  std::string ElevationAdvice() const override {
    return "run it from an elevated (Run as administrator) PowerShell or Command Prompt";
  }
  bool Elevated() const override { return platform::ProcessElevated(); }

  bool Installed() override { return platform::windowsServiceInstalled(layout_.name); }

  Result<Config> ReadInstalled() override {
    auto stored = platform::readWindowsService(layout_.name);
    if (!stored) return Fail(stored.error());
    return ParseWindowsService(stored->commandLine, stored->environment, layout_.authKeyFile);
  }

  // Rendering runs before the elevation check, so an invalid config is reported even to a user who
  // is not elevated.
  Status Install(const Config& in) override {
    Config cfg = in.WithDefaults("windows");
    auto rendered = RenderWindowsService(cfg);
    if (!rendered) return Fail(rendered.error());
    if (!Elevated()) return Fail(Format("install must run with administrative privileges; %s", ElevationAdvice()));
    // The state directory is created with mode 0700 before restrictStateDir sets its access list.
    // A failure at any step returns before the service is registered.
    if (auto ok = client::MakeDirs(cfg.StateDir, 0700); !ok) return Fail(Errorf("create state dir: %w", ok.error()));
    if (auto ok = platform::restrictStateDir(cfg.StateDir); !ok) return ok;
    // Written after the state directory got its access list, so the key file inherits it.
    if (auto ok = writeAuthKeyTo(layout_.authKeyFile, cfg.AuthKey); !ok) return ok;
    platform::WindowsServiceInstall def;
    def.name = layout_.name;
    def.displayName = layout_.displayName;
    def.description = kDescription;
    def.commandLine = rendered->commandLine;
    def.environment = rendered->environment;
    def.logPath = serviceLogPath(cfg.StateDir, "windows");
    def.startTimeout = layout_.startTimeout;
    def.setRecovery = layout_.setRecovery;
    return platform::installWindowsService(def);
  }

  Status Uninstall() override {
    if (!Elevated()) return Fail(Format("uninstall must run with administrative privileges; %s", ElevationAdvice()));
    std::error_code ec;
    // A key file that is already gone is not an error: remove returns false without setting ec in
    // that case, so uninstall goes on.
    if (!std::filesystem::remove(std::filesystem::path(layout_.authKeyFile), ec) && ec) {
      return Fail(Errorf("remove auth key file: %w", Error(ec.message())));
    }
    return platform::uninstallWindowsService(layout_.name);
  }

  Result<ControlAccount> LookupControlUser(std::string_view name) override {
    auto sid = platform::lookupControlUserSID(name);
    if (!sid) return Fail(sid.error());
    return ControlAccount{0, 0, *sid};
  }

  // Both a failed detection and the absence of a user give nullopt here, so the cause of a failure
  // is not passed on.
  std::optional<ControlAccount> DetectControlUser() override {
    auto sid = platform::detectControlUserSID();
    if (!sid) return std::nullopt;
    return ControlAccount{0, 0, *sid};
  }

 private:
  WindowsLayout layout_;
};

}  // namespace

std::unique_ptr<ServiceHost> NewWindowsHost(WindowsLayout layout) {
  return std::make_unique<WindowsHost>(std::move(layout));
}

}  // namespace tavrin::service
