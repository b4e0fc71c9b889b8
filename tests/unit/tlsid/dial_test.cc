// Real TLS handshakes against a local gRPC server: every way a dial can fail, and the
// explanation a user gets for it.
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdlib.h>
#include <unistd.h>

#include "base/format.h"
#include "base/status.h"
#include "control/client.h"
#include "control/grpc_log.h"
#include "tlsid/certgen.h"
#include "tlsid/explain.h"
#include "tlsid/session_trust.h"
#include "tlsid/trust.h"

namespace tavrin::tlsid {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Test service that every Server registers: it answers each Heartbeat with relay token "ok", which
// Call checks, so a success means a full request and reply went over the negotiated channel.
class Heartbeats : public control::v1::ControlService::Service {
  grpc::Status Heartbeat(grpc::ServerContext*, const control::v1::HeartbeatRequest*,
                         control::v1::HeartbeatResponse* reply) override {
    reply->set_relay_token("ok");
    return grpc::Status::OK;
  }
};

// Builds a gRPC server on a free loopback port and starts it, serving Heartbeats; the destructor
// gives calls still in flight one second before shutdown.
class Server {
 public:
  // A TLS server presenting chain (leaf first), or a plaintext one for a null identity.
  // by_name: another identity, presented to clients that ask for one of its names.
  explicit Server(const KeyAndCert* identity, const std::string& chain = "", const KeyAndCert* by_name = nullptr) {
    // Insecure credentials stay in place when identity is null, so the "plaintext server" case
    // gets a listener that answers a TLS client with bytes that are not TLS.
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (identity) {
      grpc::SslServerCredentialsOptions opts;
      // An explicit chain replaces the identity's own certificate but keeps the identity's key, so
      // the chain must start with that key's leaf; an empty chain sends the leaf alone.
      opts.pem_key_cert_pairs.push_back({identity->key_pem, chain.empty() ? identity->cert_pem : chain});
      // The identity's pair is pushed first and stays the default for any client whose requested
      // name matches neither.
      if (by_name) opts.pem_key_cert_pairs.push_back({by_name->key_pem, by_name->cert_pem});
      creds = grpc::SslServerCredentials(opts);
    }
    grpc::ServerBuilder builder;
    // Port 0 lets the OS pick a free port; gRPC writes the chosen one into port_ during
    // BuildAndStart, so address() is only meaningful once the constructor has returned.
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  // The one-second deadline cancels calls still running after it, so a hung handshake cannot hold
  // up the end of a case.
  ~Server() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }
  std::string address() const { return Format("127.0.0.1:%d", port_); }

 private:
  Heartbeats service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// One call dialled as a session dials: serverCredentials, then Dial with its handshake name.
Error Call(const ClientTrust& trust, const std::string& address) {
  // No remembered pins are passed, so only the configured trust decides how the server is
  // verified.
  auto creds = serverCredentials(trust, address, {});
  // Configuration errors such as a malformed pin or an unreadable CA file return here, before any
  // connection is made.
  if (!creds) return creds.error();
  // Dial gets the handshake name that serverCredentials derived, so a ServerName setting reaches
  // the handshake itself; ServerNameIsSentInTheHandshake depends on this.
  control::ControlServiceClient client(control::Dial(address, creds->credentials, creds->tls_server_name));
  // The ten-second deadline bounds each case; cancel releases the context right after the single
  // call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto reply = client.Heartbeat(ctx, {});
  cancel();
  // The relay token is only checked on success; a failed reply is handed back for the case table
  // to inspect.
  if (reply) {
    EXPECT_EQ(reply->relay_token(), "ok");
  }
  return ErrOf(reply);
}

// Fixture with two self-made CAs. Only ca_ is written to ca.pem and offered through CAFile();
// other_ca_ signs certificates the client must refuse.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::RouteGrpcLog();
    // The process id in the directory name keeps concurrently running test processes apart;
    // TearDown removes the whole directory.
    dir_ = std::filesystem::temp_directory_path() / Format("tlsid-dial-%d", static_cast<int>(getpid()));
    std::filesystem::create_directories(dir_);
    auto now = std::chrono::system_clock::now();
    // The trailing true is set only for certificates that sign others here. The window from one
    // hour ago to a day ahead makes a certificate issued now valid at once.
    ca_ = Issue({{"Test CA"}, now - 1h, now + 24h, true});
    other_ca_ = Issue({{"Other CA"}, now - 1h, now + 24h, true});
    std::ofstream(dir_ / "ca.pem") << ca_.cert_pem;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failed issue records a test failure and returns an empty KeyAndCert, so the test goes on and
  // fails later at the handshake instead of aborting.
  KeyAndCert Issue(const CertSpec& want, const KeyAndCert* issuer = nullptr) {
    auto kc = IssueCertificate(want, issuer);
    EXPECT_TRUE(kc) << kc.error().message();
    return kc.value_or(KeyAndCert{});
  }
  // from and to are offsets from now. The defaults give -1h..+24h; the expired leaf uses
  // -48h..-24h and the future one +24h..+48h.
  KeyAndCert Leaf(std::vector<std::string> names, const KeyAndCert* issuer,
                  std::chrono::hours from = -1h, std::chrono::hours to = 24h) {
    auto now = std::chrono::system_clock::now();
    return Issue({std::move(names), now + from, now + to}, issuer);
  }
  std::string CAFile() const { return (dir_ / "ca.pem").string(); }

  std::filesystem::path dir_;
  KeyAndCert ca_, other_ca_;
};

// Each row starts its own server and dials it with the row's trust. A failure must have code
// Unavailable, contain the TLS library's detail text, and have an explanation from
// ExplainDialError that begins with the row's cause.
TEST_F(DialTest, EveryTrustFailureIsExplained) {
  const std::string pin_cause = "the server's key does not match any --tls-pin";
  const std::string plaintext_cause = "the server did not complete a TLS handshake";
  const std::string validity_cause = "the server's certificate is outside its validity window";
  const std::string ca_cause = "the server's certificate is not signed by a CA this client trusts";
  const std::string name_cause = "the server's certificate does not cover the address you dialled";

  // good names both a DNS name and the loopback IP, so it verifies when dialled by address with no
  // ServerName and also with ServerName control.example.
  KeyAndCert good = Leaf({"control.example", "127.0.0.1"}, &ca_);
  KeyAndCert expired = Leaf({"127.0.0.1"}, &ca_, -48h, -24h);
  KeyAndCert future = Leaf({"127.0.0.1"}, &ca_, 24h, 48h);
  KeyAndCert foreign = Leaf({"127.0.0.1"}, &other_ca_);
  // self_signed has no issuer. Its pin serves as the wrong pin because no server in the pin rows
  // presents it.
  KeyAndCert self_signed = Leaf({"127.0.0.1"}, nullptr);
  KeyAndCert unnamed = Leaf({"elsewhere.example"}, &ca_);
  std::string good_pin = PinFromPEM(good.cert_pem).value().String();
  std::string other_pin = PinFromPEM(self_signed.cert_pem).value().String();

  struct Case {
    std::string name;
    const KeyAndCert* server;  // null: plaintext
    ClientTrust trust;
    std::string cause;     // empty: the call succeeds
    std::string detail;    // more of the failure text
  };
  // The first row shows that with a pin, neither the certificate's names nor ServerName "x" are
  // checked. In the wrong-pin detail the presented key comes first and the expected one second,
  // both in short form.
  const Case cases[] = {
      {"pin matches, names ignored", &unnamed, {.Pin = PinFromPEM(unnamed.cert_pem).value().String(), .ServerName = "x"}, "", ""},
      {"second of two pins", &good, {.Pins = {other_pin, good_pin}}, "", ""},
      {"wrong pin", &good, {.Pin = other_pin}, pin_cause,
       "tlsid: server key does not match the pin: server presented " + PinFromPEM(good.cert_pem).value().Short() +
           ", expected " + PinFromPEM(self_signed.cert_pem).value().Short()},
      {"private CA", &good, {.CAFile = CAFile()}, "", ""},
      {"private CA with a server name", &good, {.CAFile = CAFile(), .ServerName = "control.example"}, "", ""},
      {"expired", &expired, {.CAFile = CAFile()}, validity_cause, "certificate has expired"},
      {"not yet valid", &future, {.CAFile = CAFile()}, validity_cause, "certificate is not yet valid"},
      {"unknown CA", &foreign, {.CAFile = CAFile()}, ca_cause, "unable to get local issuer certificate"},
      {"self-signed", &self_signed, {.CAFile = CAFile()}, ca_cause, "self-signed certificate"},
      {"private CA against the system store", &good, {.UseSystem = true}, ca_cause, "certificate verify failed"},
      {"name mismatch", &good, {.CAFile = CAFile(), .ServerName = "wrong.example"}, name_cause, "hostname mismatch"},
      {"address not covered", &unnamed, {.CAFile = CAFile()}, name_cause, "IP address mismatch"},
      {"plaintext server", nullptr, {.Pin = good_pin}, plaintext_cause, "wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row gives each case its own port and identity; it shuts down at the end
    // of the iteration.
    Server server(c.server);
    Error err = Call(c.trust, server.address());
    if (c.cause.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(CodeOf(err), StatusCode::Unavailable) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(c.detail));
    // The explanation is what tells the failures apart, since every failing row shares the same
    // status code.
    EXPECT_THAT(ExplainDialError(err), ::testing::StartsWith(c.cause)) << err.message();
  }
}

// The server's default certificate is foreign. A client that sends ServerName control.example gets
// the certificate signed by ca_ and succeeds; one that sends no name gets the foreign one and
// fails as an unknown CA.
TEST_F(DialTest, ServerNameIsSentInTheHandshake) {
  // The server's default certificate is foreign; only a client naming control.example gets
  // the one our CA signed.
  KeyAndCert foreign = Leaf({"127.0.0.1"}, &other_ca_);
  KeyAndCert named = Leaf({"control.example"}, &ca_);
  Server server(&foreign, "", &named);
  EXPECT_FALSE(Call({.CAFile = CAFile(), .ServerName = "control.example"}, server.address()));
  Error unnamed = Call({.CAFile = CAFile()}, server.address());
  EXPECT_THAT(ExplainDialError(unnamed), ::testing::StartsWith("the server's certificate is not signed by a CA"));
}

// The client trusts only the root, and the leaf is signed by an intermediate. Verification
// succeeds only because the server appends the intermediate after the leaf, letting the client
// build leaf, intermediate, root.
TEST_F(DialTest, ServerSendsItsIntermediates) {
  auto now = std::chrono::system_clock::now();
  KeyAndCert intermediate = Issue({{"Intermediate"}, now - 1h, now + 24h, true}, &ca_);
  KeyAndCert leaf = Leaf({"127.0.0.1"}, &intermediate);
  Server server(&leaf, leaf.cert_pem + intermediate.cert_pem);
  EXPECT_FALSE(Call({.CAFile = CAFile()}, server.address()));
}

// Points the system store at one PEM file (and an empty directory) while it lives.
class SystemStoreAt {
 public:
  // OpenSSL's default verify paths read these variables; the 1 overwrites any value already set.
  SystemStoreAt(const std::filesystem::path& file, const std::filesystem::path& empty_dir) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
  }
  // The variables are unset rather than restored, so any earlier values are gone after a case that
  // used this.
  ~SystemStoreAt() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
};

// A CA file that holds only the intermediate accepts the leaf even when the server omits the
// intermediate. A system store that holds only the intermediate fails with "unable to get issuer
// certificate". An unrelated CA fails with "unable to get local issuer certificate".
TEST_F(DialTest, ABundleMayEndTheChainAtAnIntermediate) {
  auto now = std::chrono::system_clock::now();
  KeyAndCert intermediate = Issue({{"Intermediate"}, now - 1h, now + 24h, true}, &ca_);
  KeyAndCert leaf = Leaf({"127.0.0.1"}, &intermediate);
  std::ofstream(dir_ / "intermediate.pem") << intermediate.cert_pem;
  std::ofstream(dir_ / "other.pem") << other_ca_.cert_pem;
  std::filesystem::create_directories(dir_ / "empty");
  const std::string with_intermediate = leaf.cert_pem + intermediate.cert_pem;
  const std::string ca_cause = "the server's certificate is not signed by a CA this client trusts";

  struct Case {
    std::string name;
    std::string chain;        // what the server presents, leaf first
    ClientTrust trust;
    std::string system_file;  // for UseSystem: the store's only file
    std::string detail;       // empty: the call succeeds
  };
  const Case cases[] = {
      {"bundle of the intermediate, server sends it", with_intermediate,
       {.CAFile = (dir_ / "intermediate.pem").string()}, "", ""},
      {"bundle of the intermediate, server sends the leaf alone", leaf.cert_pem,
       {.CAFile = (dir_ / "intermediate.pem").string()}, "", ""},
      {"bundle of the root", with_intermediate, {.CAFile = CAFile()}, "", ""},
      {"bundle of an unrelated CA", with_intermediate, {.CAFile = (dir_ / "other.pem").string()}, "",
       "unable to get local issuer certificate"},
      {"system store of the root", with_intermediate, {.UseSystem = true}, CAFile(), ""},
      {"system store of the intermediate alone", with_intermediate, {.UseSystem = true},
       (dir_ / "intermediate.pem").string(), "unable to get issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is redirected only for rows that name a system file. The optional is declared
    // before the server, so the server is destroyed first and the variables are unset after it.
    std::optional<SystemStoreAt> system;
    if (!c.system_file.empty()) system.emplace(c.system_file, dir_ / "empty");
    Server server(&leaf, c.chain);
    Error err = Call(c.trust, server.address());
    if (c.detail.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    // The row's detail must follow the "certificate verify failed: " prefix directly.
    EXPECT_THAT(err.message(), HasSubstr("certificate verify failed: " + c.detail));
    EXPECT_THAT(ExplainDialError(err), ::testing::StartsWith(ca_cause)) << err.message();
  }
}

// A null Error and unrelated text get no explanation. ErrPinMismatch is recognised both when
// formatted with %v and when wrapped twice with %w, and the other causes are recognised from the
// error texts shown.
TEST(ExplainDialError, TextRows) {
  struct Case {
    Error err;
    std::string starts;  // empty: no explanation
  };
  const Case cases[] = {
      {Error(), ""},
      {Error("connection refused"), ""},
      {Errorf("dial: %v", ErrPinMismatch), "the server's key does not match any --tls-pin"},
      {Errorf("failed to register node: %w", Errorf("%w: server presented x", ErrPinMismatch)),
       "the server's key does not match any --tls-pin"},
      {Error("tls: first record does not look like a TLS handshake"), "the server did not complete a TLS handshake"},
      {Error("x509: certificate signed by unknown authority"), "the server's certificate is not signed by a CA"},
      {Error("x509: certificate is not valid for any names"), "the server's certificate does not cover"},
  };
  for (const auto& c : cases) {
    std::string got = ExplainDialError(c.err);
    if (c.starts.empty()) {
      // A null Error has no message, so the failure output prints "null" for it.
      EXPECT_EQ(got, "") << (c.err ? c.err.message() : "null");
    } else {
      EXPECT_THAT(got, ::testing::StartsWith(c.starts)) << c.err.message();
    }
  }
}

}  // namespace
}  // namespace tavrin::tlsid
