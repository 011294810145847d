#pragma once
// The service's one HTTP client: curl's global set-up for the life of the process, the
// two time-outs, and repeated POST attempts. All traffic to the collection server passes
// through it.
#include <string>
#include "qisvr/KxQiSvr.h"

// Threads: any number of upload threads may post at once; the client holds no
// per-request state. The process-wide instance is created on first use (thread-safe)
// and destroyed at process exit.
class CHttpClient {
 public:
  // Runs kxcurl_global_init(3) (all of curl's global parts) and keeps its result.
  CHttpClient();
  // Runs kxcurl_global_cleanup only when the global set-up succeeded.
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // The process-wide client, created by whichever caller comes first.
  static CHttpClient& GetInstance();

  // Posts strBody to strUrl up to nAttempts times (at least once) while curl reports an
  // error, without pausing and without clearing strResponse between attempts. Returns
  // the last curl result (0 success, whatever the HTTP status), or the global set-up's
  // error code without any transfer when that failed.
  int post(const std::string& strUrl, const std::string& strBody, std::string& strResponse,
           const KxCurlHeaderList& vecHeaders, bool blnIncludeHeaders, int nAttempts);

  // One attempt of post under control's bounds and cancellation (see KxCurlControl).
  int post(const std::string& strUrl, const std::string& strBody, std::string& strResponse,
           const KxCurlHeaderList& vecHeaders, KxCurlControl& control);

  int GetInitResult() const { return m_nInitResult; }
  int GetConnectTimeout() const { return m_nConnectTimeout; }
  int GetTimeout() const { return m_nTimeout; }

 private:
  const int m_nInitResult;           // kxcurl_global_init's result; 0 is success
  const int m_nConnectTimeout = 60;  // seconds
  const int m_nTimeout = 60;         // seconds, whole transfer
};
