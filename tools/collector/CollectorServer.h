#pragma once
// logsys-collector's server: HTTPS on a loopback port with the two endpoints of the
// collection server, seen from the server's side.
//   POST /api/client/clientrsa   body sid=<id>&lang=<code>&pk=<public-key PEM>
//     -> {"code":0,"msg":"ok","data":<Base64 of a fresh 16-character key, RSA PKCS#1 v1.5
//        encrypted under pk>}; the key becomes the session's key (same id: replaced).
//   POST /api/client/sendEvents  body sid=<id>&lang=<code>&data=<Base64 of AES-128-ECB>
//     -> the payload is decrypted with the session's key and must be a JSON array of
//        event records (or one record); each accepted record is written as one JSON line
//        {"request":<n>,"sid":<id>,"record":<record>} to the events output.
// Bodies are split as raw text (RawForm.h), never through a form decoder.
// Reply codes besides 0: 2000003 unknown session (or the forced first answer),
// 4000 malformed form body, 4001 unreadable public key, 4002 payload that does not
// decrypt, 4003 payload that is not JSON, 4004 unknown path; any code set by nAnswerCode.
// With strUploadReply set, uploads get that text instead of a JSON reply (nAnswerCode -1).
// Fault modes (CollectorFaults, switchable while running) stand in for a failing server.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct event_base;
struct evhttp;
struct evhttp_request;
struct evhttp_connection;
struct ssl_ctx_st;

namespace collector {

constexpr int kSessionErrorCode = 2000003;
constexpr const char* kKeyExchangePath = "/api/client/clientrsa";
constexpr const char* kUploadPath = "/api/client/sendEvents";

// Ways the server fails on purpose, for tests of the client's delivery. Checked in this
// order for each request; a request met by a fault is recorded with the code named here
// and never answered with JSON.
struct CollectorFaults {
  bool bNeverAnswer = false;   // every request is held unanswered (kHeldCode)
  int nHttpStatus = 0;         // 400..599: every upload gets this status with an HTML
                               // maintenance page (kErrorPageCode)
  bool bEndlessReply = false;  // every request gets a reply body that never ends
                               // (kEndlessCode); stops when the client goes
  long nDropAfterAccepted = -1;  // >= 0: once this many uploads were accepted, every later
                                 // upload's connection is closed without a reply
                                 // (kDroppedCode)
  long nHoldAfterAccepted = -1;  // >= 0: once this many uploads were accepted, every later
                                 // upload is held unanswered (kHeldCode)
};
constexpr int kHeldCode = -3;
constexpr int kErrorPageCode = -4;
constexpr int kEndlessCode = -5;
constexpr int kDroppedCode = -2;

struct CollectorOptions {
  int nPort = 0;                  // loopback port; 0 picks a free one
  std::string strCertFile;        // server certificate chain (PEM); empty: make a CA
  std::string strKeyFile;         // its private key (PEM); with strCertFile
  std::string strCaOutFile;       // where the made CA certificate is written; may be empty
  std::string strEventsFile;      // event lines: a file (appended), "-" standard output,
                                  // empty: kept in memory only
  bool bSessionErrorFirst = false;  // the first upload of each session id gets 2000003
  int nAnswerCode = 0;              // non-zero: every upload is answered with this code
  std::string strUploadReply;       // non-empty: every upload is answered with exactly this
                                    // body (an error page, say); nothing is recorded
  size_t nMaxBodyBytes = 64u << 20;  // larger bodies are refused by the HTTP layer
  CollectorFaults faults;            // the faults at start
};

// One request as it arrived, kept for tests and diagnostics.
struct CollectorRequest {
  size_t nIndex = 0;            // 1-based, in arrival order over all requests
  std::string strPath;          // request path
  std::string strContentType;   // the Content-Type header, as sent
  std::string strBody;          // the raw body, byte for byte
  std::string strSid;           // the raw "sid" value (empty when the body did not split)
  std::string strLang;          // the raw "lang" value
  std::string strPayload;       // uploads: the decrypted payload (empty when it did not)
  int nAnswerCode = -1;         // "code" of the reply
  size_t nRecords = 0;          // event records accepted from this request
};

// One accepted event record.
struct CollectorRecord {
  size_t nRequest = 0;  // nIndex of the request that carried it
  std::string strSid;
  std::string strJson;  // the record as compact JSON
};

// Threads: Start runs the event loop on one thread this object owns; Stop (and the
// destructor) break the loop and join it. The accessors may be called from any thread.
class CCollectorServer {
 public:
  explicit CCollectorServer(CollectorOptions options);
  ~CCollectorServer();
  CCollectorServer(const CCollectorServer&) = delete;
  CCollectorServer& operator=(const CCollectorServer&) = delete;

  // Prepares TLS, binds 127.0.0.1 and starts the loop thread. False with a reason.
  bool Start(std::string& strError);
  void Stop();

  int GetPort() const { return m_nPort; }
  std::string GetBaseUrl() const;          // "https://127.0.0.1:<port>"
  std::string GetCaCertPem() const { return m_strCaCertPem; }  // empty with a given cert

  std::vector<CollectorRequest> GetRequests() const;
  std::vector<CollectorRecord> GetRecords() const;
  size_t CountRequests(const std::string& strPath) const;
  std::string GetSessionKey(const std::string& strSid) const;  // empty when unknown
  // Waits until at least nCount requests have been answered; false on time-out.
  bool WaitForRequests(size_t nCount, std::chrono::milliseconds timeout) const;
  // Waits until at least nCount requests to strPath have arrived; false on time-out.
  bool WaitForPathRequests(const std::string& strPath, size_t nCount,
                           std::chrono::milliseconds timeout) const;
  // Replaces the fault modes; applies to requests that arrive afterwards.
  void SetFaults(const CollectorFaults& faults);
  // Body bytes sent so far by endless replies.
  size_t GetEndlessBytesSent() const;

 private:
  struct EventBaseFree {
    void operator()(event_base* p) const;
  };
  struct EvhttpFree {
    void operator()(evhttp* p) const;
  };
  struct SslCtxFree {
    void operator()(ssl_ctx_st* p) const;
  };
  struct FileClose {
    void operator()(FILE* p) const;
  };

  // An endless reply in progress; owned by m_vecEndless, loop thread only.
  struct EndlessReply {
    CCollectorServer* pServer = nullptr;
    evhttp_request* pReq = nullptr;
    bool bClosed = false;
  };
  static void OnEndlessChunkSent(evhttp_connection* pConn, void* pArg);  // loop thread
  static void OnEndlessClosed(evhttp_connection* pConn, void* pArg);     // loop thread
  void SendEndlessChunk(EndlessReply* pReply);                           // loop thread
  // The fault code (kHeldCode, kErrorPageCode, kEndlessCode, kDroppedCode) the current
  // faults give this request, or 0 when none applies; nHttpStatus gets the error page's
  // status (loop thread).
  int ChooseFault(bool bUpload, long& nHttpStatus) const;
  // Answers pReq as the fault code says (loop thread). Runs after the request is on record,
  // so a test that sees the answer also sees the request.
  void ActOnFault(evhttp_request* pReq, int nFault, long nHttpStatus);
  // Appends the request (and its records) to what the tests read; bAcceptedUpload counts
  // it towards the faults that start after N accepted uploads (loop thread).
  void Record(CollectorRequest request, std::vector<CollectorRecord> vecRecords,
              bool bAcceptedUpload);

  static void OnRequest(evhttp_request* pReq, void* pArg);  // loop thread
  void HandleRequest(evhttp_request* pReq);                  // loop thread
  int HandleKeyExchange(CollectorRequest& request);          // returns the reply code
  int HandleUpload(CollectorRequest& request, std::vector<CollectorRecord>& vecRecords,
                   std::string& strMsg);
  bool PrepareTls(std::string& strError);
  void WriteRecordLines(const std::vector<CollectorRecord>& vecRecords);

  const CollectorOptions m_options;
  std::string m_strCaCertPem;
  int m_nPort = 0;

  std::unique_ptr<ssl_ctx_st, SslCtxFree> m_pSslCtx;
  std::unique_ptr<event_base, EventBaseFree> m_pBase;
  std::unique_ptr<evhttp, EvhttpFree> m_pHttp;  // freed before m_pBase
  std::thread m_hLoop;                          // joined by Stop

  std::unique_ptr<FILE, FileClose> m_pEventsFile;  // null for "-" and for none
  FILE* m_pEventsOut = nullptr;                    // m_pEventsFile, stdout or null

  mutable std::mutex m_mutex;                // guards everything below
  mutable std::condition_variable m_cond;    // signalled after each answered request
  std::vector<CollectorRequest> m_vecRequests;
  std::vector<CollectorRecord> m_vecRecords;
  std::map<std::string, std::string> m_mapSessionKeys;  // sid -> key text
  std::set<std::string> m_setRefusedOnce;               // sids already given 2000003
  CollectorFaults m_faults;
  size_t m_nAcceptedUploads = 0;
  size_t m_nEndlessBytes = 0;
  std::vector<std::unique_ptr<EndlessReply>> m_vecEndless;  // loop thread; freed by Stop
};

}  // namespace collector
