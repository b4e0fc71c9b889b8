/*
 * Implements the two checks a TLSConfig applies to a presented chain. Pin mode hashes the leaf's
 * SubjectPublicKeyInfo and compares it with every configured pin. Root mode runs OpenSSL path
 * verification against a store, with the expected host name or IP address. ForPins and ForRoots
 * each fill only their own mode's fields, so a non-empty pins_ is what selects pin mode in
 * VerifyPEMChain. LoadCABundle builds such a store from a PEM file and treats every certificate in
 * it as an anchor.
 */
#include "tlsid/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/netip.h"
#include "crypto/hash.h"

namespace tavrin::tlsid {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate in pem, in order; stops at the first block that is not one.
std::vector<X509Ptr> ReadPEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  // The memory BIO reads pem in place, so pem must outlive the loop. PEM_read_bio_X509 returns
  // null at the end or at the first block that is not a certificate.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert, X509_free);
  // The final failed read leaves an entry on OpenSSL's error queue. Clearing it stops later
  // OpenSSL calls on this thread from seeing a stale error.
  ERR_clear_error();
  return out;
}

// One pin gives its short form alone; two give "one of A, B".
std::string ShortList(const std::vector<Pin>& pins) {
  if (pins.size() == 1) return pins[0].Short();
  std::string out = "one of ";
  for (size_t i = 0; i < pins.size(); ++i) out += (i ? ", " : "") + pins[i].Short();
  return out;
}

}  // namespace

TLSConfig TLSConfig::ForPins(std::vector<Pin> pins) {
  TLSConfig c;
  c.pins_ = std::move(pins);
  return c;
}

TLSConfig TLSConfig::ForRoots(std::shared_ptr<X509_STORE> roots, std::string server_name) {
  TLSConfig c;
  c.roots_ = std::move(roots);
  c.server_name_ = std::move(server_name);
  return c;
}

Status TLSConfig::VerifyPEMChain(std::string_view chain_pem) const {
  auto chain = ReadPEMCertificates(chain_pem);
  if (chain.empty()) {
    // A chain of only whitespace means the server sent no certificate, which is reported as a pin
    // mismatch. Any other unreadable text is a parse failure.
    if (chain_pem.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail(Errorf("%w: server presented no certificate", ErrPinMismatch));
    }
    return Fail(Errorf("tlsid: parse peer certificate: %w", Error("no PEM certificate in the presented chain")));
  }

  if (!pins_.empty()) {
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d allocates der itself. The bytes are the leaf's
    // SubjectPublicKeyInfo, the data a pin is the digest of.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(chain[0].get()), &der);
    if (len <= 0) return Fail(Errorf("tlsid: parse peer certificate: %w", Error("no public key")));
    Pin presented;
    presented.digest = crypto::SHA256({der, static_cast<size_t>(len)});
    OPENSSL_free(der);
    // Every byte of every pin is compared, whatever matches, so timing reveals nothing.
    bool match = false;
    for (const Pin& pin : pins_) match |= crypto::ConstantTimeEqual(pin.digest, presented.digest);
    if (match) return {};
    return Fail(Errorf("%w: server presented %s, expected %s", ErrPinMismatch, presented.Short(), ShortList(pins_)));
  }

  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                        [](STACK_OF(X509)* s) { sk_X509_free(s); });
  // Certificates after the leaf are only candidates for building a path. The stack borrows them
  // while chain keeps ownership, so its deleter frees the stack but not the certificates.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots_.get(), chain[0].get(), untrusted.get()) != 1) {
    return Fail("tlsid: cannot set up certificate verification");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An address literal is matched against the certificate's IP entries; anything else is matched
  // as a DNS name.
  if (netip::Addr::Parse(server_name_)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name_.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, server_name_.c_str(), server_name_.size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return Fail(Format("tlsid: certificate verify failed: %s", X509_verify_cert_error_string(code)));
}

Result<std::shared_ptr<X509_STORE>> LoadCABundle(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("tlsid: read CA bundle: %w", Error(Format("open %s: %s", path, std::strerror(errno)))));
  std::stringstream buf;
  buf << in.rdbuf();
  // bad() catches a read that fails after the file opened successfully.
  if (in.bad()) return Fail(Errorf("tlsid: read CA bundle: %w", Error(Format("read %s: %s", path, std::strerror(errno)))));
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  int added = 0;
  // Only certificates the store accepts are counted, and a bundle with none accepted fails at the
  // next check.
  for (auto& cert : ReadPEMCertificates(buf.str())) added += X509_STORE_add_cert(store.get(), cert.get()) == 1;
  ERR_clear_error();
  if (added == 0) return Fail(Format("tlsid: %s contains no usable certificates", path));
  // The bundle's owner trusts each of its certificates, so a chain may end at an intermediate
  // without its root. The system store keeps requiring a full chain to a root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace tavrin::tlsid
