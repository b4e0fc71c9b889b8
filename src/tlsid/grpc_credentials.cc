// gRPC's own chain checks word an expired certificate and an unknown CA alike, so every
// mode switches them off and verifies in our hook, whose message reaches the caller.
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "base/handoff.h"
#include "tlsid/trust.h"

namespace tavrin::tlsid {
namespace {

// A verifier is made on the caller's thread (gRPC's factory still reads it there after our
// constructor), then run and destroyed on gRPC's handshake threads; every verifier is handed over
// through this one address.
const char kVerifierHandOff = 0;

class Verifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit Verifier(tlsid::TLSConfig config) : config_(std::move(config)) {}
  ~Verifier() override { TakeOver(&kVerifierHandOff); }

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    TakeOver(&kVerifierHandOff);
    grpc::string_ref chain = request->peer_cert_full_chain();
    if (chain.empty()) chain = request->peer_cert();
    auto verdict = config_.VerifyPEMChain(std::string_view(chain.data(), chain.size()));
    *sync_status = verdict ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, verdict.error().message());
    HandOff(&kVerifierHandOff);  // to whichever thread destroys it
    return true;
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const tlsid::TLSConfig config_;
};

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> ClientTrust::Credentials(std::string_view address) const {
  auto config = TLSConfig(address);
  if (!config) return Fail(config.error());
  return GrpcCredentials(std::move(*config));
}

Result<std::shared_ptr<grpc::ChannelCredentials>> GrpcCredentials(tlsid::TLSConfig config) {
  // gRPC's TLS floor is already 1.2.
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  // Names are checked by the verifier (chain modes) or deliberately not at all (pins).
  options.set_check_call_host(false);
  options.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<Verifier>(std::move(config)));
  HandOff(&kVerifierHandOff);
  auto creds = grpc::experimental::TlsCredentials(options);
  if (!creds) return Fail("tlsid: cannot create TLS credentials");
  return creds;
}

}  // namespace tavrin::tlsid
