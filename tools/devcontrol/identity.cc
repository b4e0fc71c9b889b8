/*
 * Loads or creates the control plane's files in its data directory. These are a TLS key and
 * self-signed certificate, the relay secret and, optionally, the admin token. Secret files are
 * written with owner-only permissions before any content goes in, and existing files that others
 * can read are tightened with a logged notice. The certificate's pin is derived from whichever
 * certificate ends up in use.
 */
#include "identity.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/random.h"

namespace tavrin::devcontrol {
namespace {

namespace fs = std::filesystem;

// A secret written by hand or by an older version may be readable by others.
Status MakePrivate(const fs::path& path) {
  std::error_code ec;
  auto mode = fs::status(path, ec).permissions();
  if (ec) return Fail(Format("stat %s: %s", path.string(), ec.message()));
  // Files that grant no group or other permissions are left alone; any such bit resets the file to
  // owner read and write only (0600).
  if ((mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return {};
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return Fail(Format("chmod %s: %s", path.string(), ec.message()));
  log::Printf("[devcontrol] %s was readable by others; it is now readable by its owner only", path.string());
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Format("cannot read %s", path.string()));
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The file is made private before the secret goes in.
Status WritePrivate(const fs::path& path, const std::string& data) {
  std::error_code ec;
  { std::ofstream touch(path, std::ios::trunc); }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return Fail(Format("chmod %s: %s", path.string(), ec.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out.flush()) return Fail(Format("cannot write %s", path.string()));
  return {};
}

// 64 random hex digits kept in path.
Result<std::string> ReadOrCreateSecret(const fs::path& path) {
  if (fs::exists(path)) {
    if (auto ok = MakePrivate(path); !ok) return Fail(ok.error());
    auto text = ReadFile(path);
    if (!text) return Fail(text.error());
    // Surrounding whitespace is trimmed, so a hand-edited file with a trailing newline gives the
    // same secret.
    return std::string(TrimSpace(*text));
  }
  std::array<uint8_t, 32> raw;
  if (auto ok = crypto::RandomBytes(raw); !ok) return Fail(ok.error());
  // 32 random bytes encode to 64 hex characters.
  std::string secret = HexEncode(raw);
  if (auto ok = WritePrivate(path, secret); !ok) return Fail(ok.error());
  return secret;
}

}  // namespace

Result<Identity> LoadOrCreateIdentity(const std::string& dir, const std::vector<std::string>& names,
                                      bool with_admin_token) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Format("create %s: %s", dir, ec.message()));
  fs::permissions(dir, fs::perms::owner_all, ec);
  fs::path key_path = fs::path(dir) / "control-tls.key";
  fs::path cert_path = fs::path(dir) / "control-tls.crt";
  fs::path secret_path = fs::path(dir) / "relay.secret";

  Identity id;
  // The existing pair is reused only when both files are present. If either is missing, a new key
  // and certificate are issued and both files are overwritten.
  if (fs::exists(key_path) && fs::exists(cert_path)) {
    if (auto ok = MakePrivate(key_path); !ok) return Fail(ok.error());
    auto key = ReadFile(key_path);
    auto cert = ReadFile(cert_path);
    if (!key) return Fail(key.error());
    if (!cert) return Fail(cert.error());
    id.tls = {*key, *cert};
  } else {
    auto now = std::chrono::system_clock::now();
    // The validity starts an hour in the past to tolerate clock skew between the server and nodes,
    // and runs for 3650 days.
    auto made = tlsid::IssueCertificate({names, now - std::chrono::hours(1), now + std::chrono::days(3650)});
    if (!made) return Fail(made.error());
    if (auto ok = WritePrivate(key_path, made->key_pem); !ok) return Fail(ok.error());
    if (auto ok = WritePrivate(cert_path, made->cert_pem); !ok) return Fail(ok.error());
    log::Printf("[devcontrol] created a TLS key and a self-signed certificate for %v in %s", names, dir);
    id.tls = std::move(*made);
  }
  // The pin is computed from the certificate's PEM whether that certificate was loaded or just
  // created.
  auto pin = tlsid::PinFromPEM(id.tls.cert_pem);
  if (!pin) return Fail(Errorf("%s: %w", cert_path.string(), pin.error()));
  id.pin = *pin;

  auto relay_secret = ReadOrCreateSecret(secret_path);
  if (!relay_secret) return Fail(relay_secret.error());
  id.relay_secret = *relay_secret;
  // admin.token is only read or created when the loopback admin interface will run; otherwise
  // admin_token stays empty.
  if (with_admin_token) {
    auto admin_token = ReadOrCreateSecret(fs::path(dir) / "admin.token");
    if (!admin_token) return Fail(admin_token.error());
    id.admin_token = *admin_token;
  }
  return id;
}

}  // namespace tavrin::devcontrol
