// Creation of the collector's CA and server certificate (see CollectorCert.h).
#include "tools/collector/CollectorCert.h"

#include "qisvr/OpenSslHandles.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace collector {
using namespace ossl;  // the handle owners
namespace {

// The certificates become valid one day before their creation time.
constexpr long kNotBeforeSeconds = -24L * 3600;      // tolerate a slightly wrong clock
// The certificates expire 30 days after creation.
constexpr long kNotAfterSeconds = 30L * 24 * 3600;   // long enough for any test run

// A P-256 EC key; a null handle on failure is tested by MakeCollectorTls.
Pkey MakeKey() { return Pkey(EVP_EC_gen("P-256")); }

// The context names both the issuer and the subject so that "hash" and "keyid:always" values can
// read their keys; no configuration database is used. False if the extension cannot be built or
// added.
bool AddExt(X509* pCert, X509* pIssuer, int nNid, const char* szValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, pIssuer, pCert, nullptr, nullptr, 0);
  Ext pExt(X509V3_EXT_nconf_nid(nullptr, &ctx, nNid, szValue));
  return pExt && X509_add_ext(pCert, pExt.get(), -1) == 1;
}

// A certificate for pKey with the given common name, not yet signed and without extensions.
Cert MakeCert(EVP_PKEY* pKey, const char* szCommonName, X509_NAME* pIssuerName) {
  Cert pCert(X509_new());
  if (!pCert) return nullptr;
  Bn pSerial(BN_new());
  // The serial is 120 random bits, which keeps it within 20 octets.
  if (!pSerial || BN_rand(pSerial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(pSerial.get(), X509_get_serialNumber(pCert.get()))) {
    return nullptr;
  }
  X509_NAME* pName = X509_get_subject_name(pCert.get());
  // Version value 2 means X.509 v3, which extensions require.
  if (X509_set_version(pCert.get(), 2) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(pCert.get()), kNotBeforeSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(pCert.get()), kNotAfterSeconds) ||
      X509_set_pubkey(pCert.get(), pKey) != 1 ||
      X509_NAME_add_entry_by_txt(pName, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("logsys-collector"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(szCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(pCert.get(), pIssuerName ? pIssuerName : pName) != 1) {
    return nullptr;
  }
  return pCert;
}

// PEM is written to a memory BIO and copied out before the BIO is freed.
bool ToPem(X509* pCert, std::string& strOut) {
  Bio pBio(BIO_new(BIO_s_mem()));
  if (!pBio || PEM_write_bio_X509(pBio.get(), pCert) != 1) return false;
  char* pData = nullptr;
  const long n = BIO_get_mem_data(pBio.get(), &pData);
  strOut.assign(pData, static_cast<size_t>(n));
  return true;
}

// The private key is written without a cipher, so the PEM is unencrypted.
bool KeyToPem(EVP_PKEY* pKey, std::string& strOut) {
  Bio pBio(BIO_new(BIO_s_mem()));
  if (!pBio || PEM_write_bio_PrivateKey(pBio.get(), pKey, nullptr, nullptr, 0, nullptr,
                                        nullptr) != 1) {
    return false;
  }
  char* pData = nullptr;
  const long n = BIO_get_mem_data(pBio.get(), &pData);
  strOut.assign(pData, static_cast<size_t>(n));
  return true;
}

}  // namespace

// Order: two keys, the self-signed CA, a server certificate signed with the CA key, then PEM
// texts. On failure tls may already be partly filled.
bool MakeCollectorTls(CollectorTls& tls, std::string& strError) {
  Pkey pCaKey = MakeKey();
  Pkey pServerKey = MakeKey();
  if (!pCaKey || !pServerKey) {
    strError = "cannot generate EC keys";
    return false;
  }
  // The CA gets its subject key identifier here; the server's authority key identifier reads it,
  // so the CA must be finished first.
  Cert pCa = MakeCert(pCaKey.get(), "logsys-collector test CA", nullptr);
  if (!pCa || !AddExt(pCa.get(), pCa.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(pCa.get(), pCa.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(pCa.get(), pCa.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(pCa.get(), pCaKey.get(), EVP_sha256()) <= 0) {
    strError = "cannot make the CA certificate";
    return false;
  }
  // The issuer is the CA's subject name, and the server certificate is signed with the CA key.
  Cert pServer = MakeCert(pServerKey.get(), "localhost", X509_get_subject_name(pCa.get()));
  if (!pServer ||
      !AddExt(pServer.get(), pCa.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(pServer.get(), pCa.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(pServer.get(), pCa.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(pServer.get(), pCa.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !AddExt(pServer.get(), pCa.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(pServer.get(), pCaKey.get(), EVP_sha256()) <= 0) {
    strError = "cannot make the server certificate";
    return false;
  }
  // Only the CA certificate leaves this function; the CA key stays with pCaKey, so no further
  // certificates can be signed from it.
  if (!ToPem(pCa.get(), tls.strCaCertPem) || !ToPem(pServer.get(), tls.strServerCertPem) ||
      !KeyToPem(pServerKey.get(), tls.strServerKeyPem)) {
    strError = "cannot write PEM texts";
    return false;
  }
  return true;
}

}  // namespace collector
