// KxQiSvrCryptTool: DES/AES-128 in ECB and CBC and block-wise RSA (PKCS#1 v1.5) on
// OpenSSL 3's EVP interfaces.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "qisvr/KxQiSvr.h"
#include "qisvr/OpenSslHandles.h"

namespace {

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};
struct ProviderUnload {
  void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
using ossl::Bio;
using ossl::Cipher;
using ossl::CipherCtx;
using ossl::Pkey;
using ossl::PkeyCtx;

// The four ciphers, fetched once per process from a library context of our own that has
// the default provider and the legacy one (DES lives only there in OpenSSL 3). A private
// context keeps the process-wide default context exactly as the rest of the process
// (curl's TLS among it) expects it. Immutable after construction, so any thread may use
// it; construction is serialised by the function-local static.
class CipherTable {
 public:
  static const CipherTable& Get() {
    static const CipherTable table;
    return table;
  }
  // Null for a mode outside 0..3 or a cipher whose provider could not be loaded.
  const EVP_CIPHER* Find(int nMode) const {
    if (nMode < 0 || nMode >= kModeCount) return nullptr;
    return m_ciphers[nMode].get();
  }

 private:
  static constexpr int kModeCount = 4;

  CipherTable() {
    // OpenSSL registers its exit-time clean-up here, before this table's destructor is
    // registered, so the table is torn down while the library is still whole.
    OPENSSL_init_crypto(0, nullptr);
    m_libCtx.reset(OSSL_LIB_CTX_new());
    if (!m_libCtx) return;
    m_defaultProvider.reset(OSSL_PROVIDER_load(m_libCtx.get(), "default"));
    m_legacyProvider.reset(OSSL_PROVIDER_load(m_libCtx.get(), "legacy"));
    static const char* const kNames[kModeCount] = {"DES-ECB", "DES-CBC", "AES-128-ECB",
                                                    "AES-128-CBC"};
    for (int i = 0; i < kModeCount; ++i) {
      m_ciphers[i].reset(EVP_CIPHER_fetch(m_libCtx.get(), kNames[i], nullptr));
    }
  }

  // Declaration order is teardown order reversed: ciphers, then providers, then context.
  std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> m_libCtx;
  std::unique_ptr<OSSL_PROVIDER, ProviderUnload> m_defaultProvider;
  std::unique_ptr<OSSL_PROVIDER, ProviderUnload> m_legacyProvider;
  Cipher m_ciphers[kModeCount];
};

// One whole-buffer cipher pass. Never reads past strKey's bytes: a short key is
// zero-filled to the cipher's key length, a long one truncated.
std::string RunCipher(const std::string& strData, const std::string& strKey, int nMode,
                      bool blnEncrypt) {
  const EVP_CIPHER* pCipher = CipherTable::Get().Find(nMode);
  if (!pCipher) return std::string();
  constexpr size_t kSlack = 64;  // room for the final block, as in the original layout
  if (strData.size() > static_cast<size_t>(INT_MAX) - kSlack) return std::string();

  unsigned char key[EVP_MAX_KEY_LENGTH] = {0};
  const size_t nKeyLen = static_cast<size_t>(EVP_CIPHER_get_key_length(pCipher));
  std::memcpy(key, strKey.data(), std::min({strKey.size(), nKeyLen, sizeof(key)}));
  const unsigned char iv[EVP_MAX_IV_LENGTH] = {0};  // CBC starts from an all-zero IV

  std::string strOut;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx && EVP_CipherInit_ex2(ctx.get(), pCipher, key, iv, blnEncrypt ? 1 : 0, nullptr) == 1) {
    strOut.assign(strData.size() + kSlack, '\0');
    auto* pOut = reinterpret_cast<unsigned char*>(&strOut[0]);
    int nUpdate = 0;
    if (EVP_CipherUpdate(ctx.get(), pOut, &nUpdate,
                         reinterpret_cast<const unsigned char*>(strData.data()),
                         static_cast<int>(strData.size())) != 1) {
      nUpdate = 0;
    }
    // A failing final step (bad padding, truncated input) adds nothing: the result is
    // then the update bytes alone, the last block held back.
    int nFinal = 0;
    if (EVP_CipherFinal_ex(ctx.get(), pOut + nUpdate, &nFinal) != 1) nFinal = 0;
    strOut.resize(static_cast<size_t>(nUpdate) + static_cast<size_t>(nFinal));
  }
  OPENSSL_cleanse(key, sizeof(key));
  return strOut;
}

// Encrypted private keys are refused rather than prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Null unless strPem (up to its first NUL) holds an RSA key of the requested form:
// a "PUBLIC KEY" block, or any private-key block OpenSSL reads that holds RSA.
Pkey ReadRsaKey(const std::string& strPem, bool blnPrivate) {
  Bio bio(BIO_new_mem_buf(strPem.c_str(), -1));
  if (!bio) return Pkey();
  Pkey key(blnPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                      : PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
  if (key && EVP_PKEY_is_a(key.get(), "RSA") != 1) key.reset();
  return key;
}

enum class RsaOp { kPublicEncrypt, kPrivateEncrypt, kPublicDecrypt, kPrivateDecrypt };

std::string RunRsa(const std::string& strData, const std::string& strPem, RsaOp op) {
  const bool blnPrivate = op == RsaOp::kPrivateEncrypt || op == RsaOp::kPrivateDecrypt;
  Pkey key = ReadRsaKey(strPem, blnPrivate);
  if (!key) return std::string();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return std::string();
  int nInit = 0;
  switch (op) {
    case RsaOp::kPublicEncrypt: nInit = EVP_PKEY_encrypt_init(ctx.get()); break;
    // A digest-less signature is the raw private-key operation with type-1 padding.
    case RsaOp::kPrivateEncrypt: nInit = EVP_PKEY_sign_init(ctx.get()); break;
    case RsaOp::kPublicDecrypt: nInit = EVP_PKEY_verify_recover_init(ctx.get()); break;
    case RsaOp::kPrivateDecrypt: nInit = EVP_PKEY_decrypt_init(ctx.get()); break;
  }
  if (nInit != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::string();
  }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  if (op == RsaOp::kPrivateDecrypt) {
    // A block with bad padding must contribute nothing, not random bytes.
    unsigned int nImplicit = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &nImplicit),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx.get(), params);
  }
#endif

  const int nKeySize = EVP_PKEY_get_size(key.get());  // modulus bytes: 128 for 1024 bits
  if (nKeySize <= 11) return std::string();
  const bool blnEncrypting = op == RsaOp::kPublicEncrypt || op == RsaOp::kPrivateEncrypt;
  const size_t nBlock = static_cast<size_t>(blnEncrypting ? nKeySize - 11 : nKeySize);

  std::string strOut;
  std::string strBuf(static_cast<size_t>(nKeySize) + 1, '\0');
  auto* pBuf = reinterpret_cast<unsigned char*>(&strBuf[0]);
  for (size_t nPos = 0; nPos < strData.size(); nPos += nBlock) {
    const auto* pIn = reinterpret_cast<const unsigned char*>(strData.data()) + nPos;
    const size_t nIn = std::min(nBlock, strData.size() - nPos);
    std::fill(strBuf.begin(), strBuf.end(), '\0');
    size_t nOut = static_cast<size_t>(nKeySize);
    int nRet = 0;
    switch (op) {
      case RsaOp::kPublicEncrypt: nRet = EVP_PKEY_encrypt(ctx.get(), pBuf, &nOut, pIn, nIn); break;
      case RsaOp::kPrivateEncrypt: nRet = EVP_PKEY_sign(ctx.get(), pBuf, &nOut, pIn, nIn); break;
      case RsaOp::kPublicDecrypt:
        nRet = EVP_PKEY_verify_recover(ctx.get(), pBuf, &nOut, pIn, nIn);
        break;
      case RsaOp::kPrivateDecrypt: nRet = EVP_PKEY_decrypt(ctx.get(), pBuf, &nOut, pIn, nIn); break;
    }
    // A rejected block adds nothing; the walk goes on with the next one.
    if (nRet == 1 && nOut <= static_cast<size_t>(nKeySize)) {
      strOut.append(strBuf.data(), nOut);
    }
  }
  OPENSSL_cleanse(pBuf, strBuf.size());
  return strOut;
}

std::string BioText(BIO* pBio) {
  char* pData = nullptr;
  const long nLen = BIO_get_mem_data(pBio, &pData);
  if (nLen <= 0 || !pData) return std::string();
  return std::string(pData, static_cast<size_t>(nLen));
}

}  // namespace

KxQiSvrCryptTool::KxQiSvrCryptTool() = default;

std::string KxQiSvrCryptTool::encrypt(const std::string& strData, const std::string& strKey,
                                      Mode nMode) {
  m_strResult = RunCipher(strData, strKey, nMode, true);
  return m_strResult;
}

std::string KxQiSvrCryptTool::decrypt(const std::string& strData, const std::string& strKey,
                                      Mode nMode) {
  m_strResult = RunCipher(strData, strKey, nMode, false);
  return m_strResult;
}

std::string KxQiSvrCryptTool::getCryptResult() const { return m_strResult; }

void KxQiSvrCryptTool::genRsaKey(std::string& strPublicKey, std::string& strPrivateKey) {
  strPublicKey.clear();
  strPrivateKey.clear();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return;
  unsigned int nBits = 1024;
  unsigned int nExponent = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &nBits),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &nExponent),
                         OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return;
  EVP_PKEY* pRaw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &pRaw) != 1) return;
  Pkey key(pRaw);  // owns the generated key from here

  Bio privateBio(BIO_new(BIO_s_mem()));
  Bio publicBio(BIO_new(BIO_s_mem()));
  if (!privateBio || !publicBio) return;
  // "BEGIN RSA PRIVATE KEY" (PKCS#1, no cipher) and "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo).
  if (PEM_write_bio_PrivateKey_traditional(privateBio.get(), key.get(), nullptr, nullptr, 0,
                                           nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
    return;
  }
  std::string strPublic = BioText(publicBio.get());
  std::string strPrivate = BioText(privateBio.get());
  if (strPublic.empty() || strPrivate.empty()) return;
  strPublicKey = std::move(strPublic);
  strPrivateKey = std::move(strPrivate);
}

std::string KxQiSvrCryptTool::rsaPublicEncrypt(const std::string& strData,
                                               const std::string& strPublicKey) {
  return RunRsa(strData, strPublicKey, RsaOp::kPublicEncrypt);
}

std::string KxQiSvrCryptTool::rsaPrivateEncrypt(const std::string& strData,
                                                const std::string& strPrivateKey) {
  return RunRsa(strData, strPrivateKey, RsaOp::kPrivateEncrypt);
}

std::string KxQiSvrCryptTool::rsaPublicDecrypt(const std::string& strData,
                                               const std::string& strPublicKey) {
  return RunRsa(strData, strPublicKey, RsaOp::kPublicDecrypt);
}

std::string KxQiSvrCryptTool::rsaPrivateDecrypt(const std::string& strData,
                                                const std::string& strPrivateKey) {
  return RunRsa(strData, strPrivateKey, RsaOp::kPrivateDecrypt);
}
