// Blocking HTTP GET and POST on libcurl's easy interface, with TLS peer and host-name
// verification always on, and the process-wide set-up calls.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>

#include "qisvr/KxQiSvr.h"

namespace {

struct CurlCleanup {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, SlistFree>;

const char kDefaultPostHeader[] = "Content-Type:application/x-www-form-urlencoded";

// The CA bundle set by kxcurl_set_ca_file; empty means the system trust store.
std::mutex g_caMutex;
std::string g_strCaFile;  // guarded by g_caMutex

std::string CurrentCaFile() {
  std::lock_guard<std::mutex> lock(g_caMutex);
  return g_strCaFile;
}

// What the write and progress callbacks of one request see.
struct Sink {
  std::string* pResponse = nullptr;
  KxCurlControl* pControl = nullptr;  // null: no bound, no cancellation
};

// Appends every body (and, on request, header) byte to the caller's string; refuses the
// bytes that would take it past the control's bound, which ends the transfer.
size_t WriteToSink(char* pData, size_t nSize, size_t nCount, void* pUser) {
  if (nSize == 0 || !pData || !pUser) return 0;
  Sink* pSink = static_cast<Sink*>(pUser);
  const size_t nBytes = nSize * nCount;
  KxCurlControl* pControl = pSink->pControl;
  if (pControl && pControl->nMaxResponseBytes > 0 &&
      (nBytes > pControl->nMaxResponseBytes ||
       pSink->pResponse->size() > pControl->nMaxResponseBytes - nBytes)) {
    pControl->blnReplyTooLarge = true;
    return 0;  // CURLE_WRITE_ERROR
  }
  try {
    pSink->pResponse->append(pData, nBytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return nBytes;
}

// Non-zero aborts the transfer (CURLE_ABORTED_BY_CALLBACK).
int CheckCancel(void* pUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const KxCurlControl* pControl = static_cast<Sink*>(pUser)->pControl;
  return pControl && pControl->pCancel && pControl->pCancel->load() ? 1 : 0;
}

bool IsHttpsUrl(const std::string& strUrl) {
  static const char kScheme[] = "https://";
  if (strUrl.size() < sizeof(kScheme) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kScheme); ++i) {
    char ch = strUrl[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kScheme[i]) return false;
  }
  return true;
}

// The shared request path. Options are set in the fixed order of both requests; pBody is
// null for GET. The body must outlive the call: curl reads it during perform.
int Perform(const std::string& strUrl, const std::string* pBody, std::string& strResponse,
            const KxCurlHeaderList& vecHeaders, int nConnectTimeout, int nTimeout,
            bool blnIncludeHeaders, KxCurlControl* pControl) {
  if (pControl) {
    pControl->nHttpStatus = 0;
    pControl->blnReplyTooLarge = false;
    if (pControl->pCancel && pControl->pCancel->load()) return CURLE_ABORTED_BY_CALLBACK;
  }
  Sink sink{&strResponse, pControl};
  CurlHandle curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  CURL* h = curl.get();
  const bool blnPost = pBody != nullptr;

  if (blnPost) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_URL, strUrl.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 0L);
  }

  CurlList headers;
  auto append = [&headers](const char* szLine) {
    curl_slist* pNew = curl_slist_append(headers.get(), szLine);
    if (!pNew) return false;  // the old list is still whole and still ours
    headers.release();        // pNew now heads the same chain
    headers.reset(pNew);
    return true;
  };
  if (!vecHeaders.empty()) {
    for (const std::string& strLine : vecHeaders) {
      if (!append(strLine.c_str())) return CURLE_OUT_OF_MEMORY;
    }
  } else if (blnPost) {
    if (!append(kDefaultPostHeader)) return CURLE_OUT_OF_MEMORY;
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (blnPost) curl_easy_setopt(h, CURLOPT_POSTFIELDS, pBody->c_str());

  // The collection server is always checked: its chain against the trust anchors and its
  // certificate's names against the host in the URL.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string strCaFile = CurrentCaFile();  // outlives perform
  if (!strCaFile.empty()) {
    // The given bundle is then the only set of trust anchors.
    curl_easy_setopt(h, CURLOPT_CAINFO, strCaFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  if (blnPost) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirect must not carry an HTTPS request onto a plain connection.
    if (IsHttpsUrl(strUrl)) curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(h, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteToSink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (pControl && pControl->pCancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // No signals: time-outs must work on worker threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (blnIncludeHeaders) curl_easy_setopt(h, CURLOPT_HEADER, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(nConnectTimeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(nTimeout));

  const CURLcode nResult = curl_easy_perform(h);
  if (pControl) {
    long nStatus = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &nStatus) == CURLE_OK) {
      pControl->nHttpStatus = nStatus;
    }
  }
  return nResult;
}

}  // namespace

int kxcurl_global_init(long nFlags) { return curl_global_init(nFlags); }

void kxcurl_global_cleanup() { curl_global_cleanup(); }

void kxcurl_set_ca_file(const std::string& strCaFile) {
  std::lock_guard<std::mutex> lock(g_caMutex);
  g_strCaFile = strCaFile;
}

std::string kxcurl_get_ca_file() { return CurrentCaFile(); }

int kxcurl_get_req(const std::string& strUrl, std::string& strResponse,
                   KxCurlHeaderList vecHeaders, int nConnectTimeout, int nTimeout,
                   bool blnIncludeHeaders) {
  return Perform(strUrl, nullptr, strResponse, vecHeaders, nConnectTimeout, nTimeout,
                 blnIncludeHeaders, nullptr);
}

int kxcurl_post_req(const std::string& strUrl, const std::string& strBody,
                    std::string& strResponse, KxCurlHeaderList vecHeaders, int nConnectTimeout,
                    int nTimeout, bool blnIncludeHeaders) {
  return Perform(strUrl, &strBody, strResponse, vecHeaders, nConnectTimeout, nTimeout,
                 blnIncludeHeaders, nullptr);
}

int kxcurl_post_req_ctl(const std::string& strUrl, const std::string& strBody,
                        std::string& strResponse, KxCurlHeaderList vecHeaders,
                        int nConnectTimeout, int nTimeout, bool blnIncludeHeaders,
                        KxCurlControl& control) {
  return Perform(strUrl, &strBody, strResponse, vecHeaders, nConnectTimeout, nTimeout,
                 blnIncludeHeaders, &control);
}
