/*
 * Creates a new P-256 key and an X.509 v3 certificate for it from a CertSpec, and returns both as
 * PEM text. The certificate is self-signed, or signed with an issuer supplied as PEM key and
 * certificate. OpenSSL objects are held in unique_ptrs with their free functions, so every early
 * return releases them.
 */
#include "tlsid/certgen.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/netip.h"

namespace tavrin::tlsid {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names both
// issuer and subject, which the "hash" key identifier reads. The built extension is freed here
// whether or not adding it succeeded.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// Order: check the names, generate the key, load any issuer, fill in the certificate fields, add
// the extensions, sign, then encode both as PEM. Each failure returns a fixed message.
Result<KeyAndCert> IssueCertificate(const CertSpec& want, const KeyAndCert* issuer) {
  if (want.names.empty()) return Fail("tlsid: a certificate needs at least one name");
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Fail("tlsid: cannot generate a key");

  KeyPtr signer(nullptr, EVP_PKEY_free);
  CertPtr issuer_cert(nullptr, X509_free);
  if (issuer) {
    BioPtr kb(BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size())), BIO_free);
    BioPtr cb(BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size())), BIO_free);
    signer.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!signer || !issuer_cert) return Fail("tlsid: unusable issuer key or certificate");
  }

  CertPtr cert(X509_new(), X509_free);
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return Fail("tlsid: cannot create a certificate");
  // Clearing the top bit keeps the 128-bit random serial positive, because DER integers are
  // signed.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Version value 2 stands for X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(want.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(want.not_after));
  // The public key is set before the extensions are added because the "hash" subject key
  // identifier is computed from it.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(want.names[0].c_str()),
                             -1, -1, 0);
  // When there is no issuer, the certificate is its own issuer, so its subject name is copied into
  // the issuer field.
  X509* issuer_x = issuer ? issuer_cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_x));

  std::string san;
  for (const auto& n : want.names) san += (san.empty() ? "" : ",") + std::string(netip::Addr::Parse(n) ? "IP:" : "DNS:") + n;
  bool ok = AddExtension(cert.get(), issuer_x, NID_subject_alt_name, san) &&
            AddExtension(cert.get(), issuer_x, NID_basic_constraints, want.is_ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            AddExtension(cert.get(), issuer_x, NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), issuer_x, NID_key_usage,
                         want.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                         // A self-signed leaf is its own issuer, which verifiers accept only
                         // when it may sign certificates.
                         : issuer ? "critical,digitalSignature"
                                  : "critical,digitalSignature,keyCertSign") &&
            (want.is_ca || AddExtension(cert.get(), issuer_x, NID_ext_key_usage, "serverAuth"));
  if (!ok) return Fail("tlsid: cannot add certificate extensions");
  // The certificate is signed with the issuer's key when there is one, otherwise with its own new
  // key.
  if (X509_sign(cert.get(), issuer ? signer.get() : key.get(), EVP_sha256()) <= 0) {
    return Fail("tlsid: cannot sign the certificate");
  }

  BioPtr kout(BIO_new(BIO_s_mem()), BIO_free);
  BioPtr cout(BIO_new(BIO_s_mem()), BIO_free);
  // The private key is written with no cipher, so its PEM is unencrypted.
  if (PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cout.get(), cert.get()) != 1) {
    return Fail("tlsid: cannot encode the key or certificate");
  }
  return KeyAndCert{BioText(kout.get()), BioText(cout.get())};
}

}  // namespace tavrin::tlsid
