#pragma once
// The exports of libKxQiSvr: the byte-string cipher tool, the blocking HTTP wrappers with
// their process-wide setup, and file compression. Only standard types cross this edge;
// the library's OpenSSL, curl and zlib handles never leave it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(KXQISVR_BUILDING)
#define KXQISVR_API __attribute__((visibility("default")))
#else
#define KXQISVR_API
#endif

// Symmetric ciphers and RSA over plain byte strings (std::string may hold any byte).
// Copyable; one instance is used by one thread at a time. Nothing here throws or reports
// errors: failures come back as empty (or shortened) results, as each operation states.
class KXQISVR_API KxQiSvrCryptTool {
 public:
  // Passed as a 32-bit integer. PKCS#7 padding throughout; CBC modes use an all-zero IV.
  enum Mode : int32_t {
    DES_ECB = 0,      // 8-byte key, 8-byte blocks
    DES_CBC = 1,      // 8-byte key, 8-byte blocks
    AES_128_ECB = 2,  // 16-byte key, 16-byte blocks
    AES_128_CBC = 3,  // 16-byte key, 16-byte blocks
  };

  KxQiSvrCryptTool();

  // Only the first 8 (DES) or 16 (AES) key bytes are used; a shorter key is zero-filled
  // to that length. The result is also stored for getCryptResult.
  // encrypt: always 1..blocksize bytes longer than strData (empty data -> one pad block).
  // A mode outside 0..3 gives (and stores) an empty result.
  std::string encrypt(const std::string& strData, const std::string& strKey, Mode nMode);
  // A failing final step (wrong key, damaged or truncated data, bad padding) yields only
  // the update step's bytes: every whole block but the held-back last one.
  std::string decrypt(const std::string& strData, const std::string& strKey, Mode nMode);
  // A copy of the bytes the last encrypt/decrypt returned; empty after construction.
  std::string getCryptResult() const;

  // A fresh 1024-bit RSA key with public exponent 3: strPublicKey receives a
  // "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo) PEM, strPrivateKey an unencrypted
  // "BEGIN RSA PRIVATE KEY" (PKCS#1) PEM. Both are empty when generation fails.
  void genRsaKey(std::string& strPublicKey, std::string& strPrivateKey);

  // PKCS#1 v1.5 over blocks of the input: the encrypting calls take k-11 bytes per block,
  // the decrypting calls k bytes (k = modulus bytes, 128 for 1024 bits). A block the
  // library rejects contributes nothing and the walk goes on. An unreadable PEM (or one
  // that holds no RSA key) gives an empty result. None of these touch getCryptResult.
  std::string rsaPublicEncrypt(const std::string& strData, const std::string& strPublicKey);
  std::string rsaPrivateEncrypt(const std::string& strData, const std::string& strPrivateKey);
  std::string rsaPublicDecrypt(const std::string& strData, const std::string& strPublicKey);
  std::string rsaPrivateDecrypt(const std::string& strData, const std::string& strPrivateKey);

 private:
  std::string m_strResult;  // result of the most recent encrypt/decrypt
};

// Header lines such as "Content-Type:application/x-www-form-urlencoded", sent in order.
using KxCurlHeaderList = std::vector<std::string>;

// curl_global_init(nFlags) / curl_global_cleanup(). Call once per process, before any
// request and after the last one.
KXQISVR_API int kxcurl_global_init(long nFlags);
KXQISVR_API void kxcurl_global_cleanup();

// The PEM bundle of certificate authorities that HTTPS peers must chain to (configuration
// "CaFile"); empty restores the system trust store. TLS peer and host-name checks are
// always on. Any thread; takes effect for requests that start afterwards.
KXQISVR_API void kxcurl_set_ca_file(const std::string& strCaFile);
KXQISVR_API std::string kxcurl_get_ca_file();

// One blocking request each. Every received body byte (and header byte when
// blnIncludeHeaders) is appended to strResponse, which is never cleared. The HTTP status
// is not examined: a completed exchange returns 0 whatever the status. Otherwise the
// libcurl result code (2 when no handle could be created). Time-outs in seconds.
// GET sends only the given header lines and never follows redirects.
KXQISVR_API int kxcurl_get_req(const std::string& strUrl, std::string& strResponse,
                               KxCurlHeaderList vecHeaders, int nConnectTimeout,
                               int nTimeout, bool blnIncludeHeaders);
// POST of strBody up to its first NUL byte. An empty header list sends the single line
// "Content-Type:application/x-www-form-urlencoded"; a non-empty list is sent as given.
// Redirects are followed (to HTTPS only when the request itself is HTTPS).
KXQISVR_API int kxcurl_post_req(const std::string& strUrl, const std::string& strBody,
                                std::string& strResponse, KxCurlHeaderList vecHeaders,
                                int nConnectTimeout, int nTimeout, bool blnIncludeHeaders);

// Bounds and cancellation of one request, and what the caller learns besides the body.
// Set by the caller before the request; the library writes only the "out" members.
struct KxCurlControl {
  // When non-null and true, the transfer is abandoned at the library's next progress check
  // (about once a second while waiting, more often while bytes move): the request returns
  // kKxCurlCancelled. Read from the transfer's thread; any thread may set it.
  const std::atomic<bool>* pCancel = nullptr;
  // Largest reply body kept (with headers, when they are asked for); 0: no bound. A longer
  // reply aborts the transfer: the request returns kKxCurlReplyTooLarge.
  size_t nMaxResponseBytes = 0;
  long nHttpStatus = 0;         // out: the last HTTP status received; 0 when none
  bool blnReplyTooLarge = false;  // out: the reply bound ended the transfer
};
// Results of kxcurl_post_req_ctl besides libcurl's own codes (these are libcurl's codes
// for an aborted callback and a refused write).
constexpr int kKxCurlCancelled = 42;
constexpr int kKxCurlReplyTooLarge = 23;

// kxcurl_post_req with the bounds and cancellation of control.
KXQISVR_API int kxcurl_post_req_ctl(const std::string& strUrl, const std::string& strBody,
                                    std::string& strResponse, KxCurlHeaderList vecHeaders,
                                    int nConnectTimeout, int nTimeout, bool blnIncludeHeaders,
                                    KxCurlControl& control);

// Compresses strSource into a gzip file at strDest (zlib's default level).
// 0 success; 1 the source cannot be opened or read (also: it is not a regular file);
// 2 the destination cannot be opened; 3 a compressed write came up short (or the gzip file
// could not be completed). The archive is created with mode 0600 whatever the umask; on
// any failure after it was opened it is removed, so no partial archive is left behind.
KXQISVR_API int gzipFile(const std::string& strSource, const std::string& strDest);
// gzipFile for a source a peer named: 4 when it is not a regular file (after following
// links: a device, FIFO, socket or folder), is the destination itself, or holds more than
// nMaxSourceBytes bytes
// (checked before reading and again while reading, for a file that grows); other results
// as gzipFile. Never blocks on a FIFO.
KXQISVR_API int gzipFileBounded(const std::string& strSource, const std::string& strDest,
                                uint64_t nMaxSourceBytes);
// gzipFileBounded for a source already open (nSourceFd, read from its current offset, never
// closed here): a dump whose name may be gone by now. The same checks and results, and 5
// when *pCancel (if given) became true between two chunks; the archive is then removed.
KXQISVR_API int gzipFdBounded(int nSourceFd, const std::string& strDest, uint64_t nMaxSourceBytes,
                              const std::atomic<bool>* pCancel);
