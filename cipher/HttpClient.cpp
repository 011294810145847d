// CHttpClient: curl's global set-up held for the process and repeated POST attempts.
#include "cipher/HttpClient.h"

namespace {
constexpr long kGlobalAll = 3;  // CURL_GLOBAL_ALL: SSL and Win32 parts
}  // namespace

// The global set-up runs once, as this member is built, and its result gates every post below.
CHttpClient::CHttpClient() : m_nInitResult(kxcurl_global_init(kGlobalAll)) {}

CHttpClient::~CHttpClient() {
  // Cleanup is paired only with a set-up that returned 0.
  if (m_nInitResult == 0) kxcurl_global_cleanup();
}

CHttpClient& CHttpClient::GetInstance() {
  static CHttpClient client;  // thread-safe first-use construction
  return client;
}

int CHttpClient::post(const std::string& strUrl, const std::string& strBody,
                      std::string& strResponse, const KxCurlHeaderList& vecHeaders,
                      bool blnIncludeHeaders, int nAttempts) {
  if (m_nInitResult != 0) return m_nInitResult;
  int nResult = 0;
  // Zero or negative counts still give one attempt. With nAttempts 3 and every call failing, nLeft
  // goes 3, 2, 1, 0: three calls, back to back.
  int nLeft = nAttempts < 1 ? 1 : nAttempts;
  do {
    nResult = kxcurl_post_req(strUrl, strBody, strResponse, vecHeaders, m_nConnectTimeout,
                              m_nTimeout, blnIncludeHeaders);
  } while (nResult != 0 && --nLeft > 0);
  return nResult;
}

int CHttpClient::post(const std::string& strUrl, const std::string& strBody,
                      std::string& strResponse, const KxCurlHeaderList& vecHeaders,
                      KxCurlControl& control) {
  if (m_nInitResult != 0) return m_nInitResult;
  // A single call with blnIncludeHeaders passed as false, and no retry.
  return kxcurl_post_req_ctl(strUrl, strBody, strResponse, vecHeaders, m_nConnectTimeout,
                             m_nTimeout, false, control);
}
