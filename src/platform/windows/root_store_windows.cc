#include <windows.h>
#include <wincrypt.h>

#include "base/format.h"
#include "platform/root_store.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

Result<std::vector<std::string>> SystemRootCertificates() {
  // The "ROOT" system store as the current user sees it: the machine's roots and the user's own.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return Fail(Error(Format("open the ROOT certificate store: %s", SystemMessage(GetLastError()))));
  std::vector<std::string> out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType & X509_ASN_ENCODING) {
      out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace tavrin::platform
