// EncryptText per telemetry message beside bare EVP AES-128-ECB + Base64 loops doing the
// same work, so the helper's overhead (UTF-8 conversion, crypt tool, copies) shows.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "cipher/StoreValueCodec.h"
#include "cipher/TextCipher.h"
#include "qisvr/OpenSslHandles.h"

namespace {

const std::wstring kKey = kDefaultStoreKeyWide;

std::string Message300() {
  std::string str = "{\"MsgType\":3,\"MsgApp\":\"47\",\"MsgData\":{\"Cmd\":\"LINE\",\"Cpu\":12,";
  while (str.size() < 299) str += 'x';
  return str + "}";
}


// One message: fresh context, AES-128-ECB with PKCS#7, Base64 of the result.
std::string BareEncrypt(const EVP_CIPHER* pCipher, const std::string& strPlain,
                        const unsigned char* pKey) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string strCipher(strPlain.size() + 16, '\0');
  auto* pOut = reinterpret_cast<unsigned char*>(&strCipher[0]);
  int nUpdate = 0, nFinal = 0;
  EVP_EncryptInit_ex(ctx.get(), pCipher, nullptr, pKey, nullptr);
  EVP_EncryptUpdate(ctx.get(), pOut, &nUpdate,
                    reinterpret_cast<const unsigned char*>(strPlain.data()),
                    static_cast<int>(strPlain.size()));
  EVP_EncryptFinal_ex(ctx.get(), pOut + nUpdate, &nFinal);
  const int nLen = nUpdate + nFinal;
  std::string strCoded((nLen + 2) / 3 * 4 + 1, '\0');
  const int nCoded = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&strCoded[0]), pOut, nLen);
  strCoded.resize(static_cast<size_t>(nCoded));
  return strCoded;
}

void BM_EncryptTextNarrow(benchmark::State& state) {
  const std::string strPlain = Message300();
  for (auto _ : state) benchmark::DoNotOptimize(EncryptText(strPlain, kKey));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strPlain.size()));
}
BENCHMARK(BM_EncryptTextNarrow);

void BM_EncryptTextWide(benchmark::State& state) {
  const std::string strNarrow = Message300();
  const std::wstring strPlain(strNarrow.begin(), strNarrow.end());
  for (auto _ : state) benchmark::DoNotOptimize(EncryptText(strPlain, kKey));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strPlain.size()));
}
BENCHMARK(BM_EncryptTextWide);

// Bare loop, cipher fetched once up front: the fastest plain use of the EVP interface.
void BM_BareEvpPrefetched(benchmark::State& state) {
  const std::string strPlain = Message300();
  const unsigned char key[16] = {'Z', 'E', 'B', 'R', 'A', 'H', 'O', 'L',
                                 'D', 'S', 'W', 'I', 'N', 'T', 'E', 'R'};
  ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
  for (auto _ : state) benchmark::DoNotOptimize(BareEncrypt(cipher.get(), strPlain, key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strPlain.size()));
}
BENCHMARK(BM_BareEvpPrefetched);

// Bare loop with the built-in cipher object (an implicit fetch on every initialisation).
void BM_BareEvpImplicit(benchmark::State& state) {
  const std::string strPlain = Message300();
  const unsigned char key[16] = {'Z', 'E', 'B', 'R', 'A', 'H', 'O', 'L',
                                 'D', 'S', 'W', 'I', 'N', 'T', 'E', 'R'};
  for (auto _ : state) benchmark::DoNotOptimize(BareEncrypt(EVP_aes_128_ecb(), strPlain, key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strPlain.size()));
}
BENCHMARK(BM_BareEvpImplicit);

}  // namespace
