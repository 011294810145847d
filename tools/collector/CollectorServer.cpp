// logsys-collector's HTTPS server on libevent's HTTP layer with OpenSSL bufferevents.
#include "tools/collector/CollectorServer.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>

#include "qisvr/OpenSslHandles.h"
#include "tools/collector/CollectorCert.h"
#include "tools/collector/CollectorCrypto.h"
#include "tools/collector/RawForm.h"

namespace collector {
using namespace ossl;  // the handle owners
namespace {

// MakeKeyText gives one byte per character, so 16 characters are the 16 key bytes AesEcb copies.
constexpr size_t kKeyLength = 16;  // AES-128 takes exactly these bytes

// Deleter for reply buffers; evhttp_send_reply drains a buffer's contents but leaves the buffer to
// its caller to free.
struct EvbufferFree {
  void operator()(evbuffer* p) const { evbuffer_free(p); }
};

// Re-serialises a parsed value without whitespace; each event record is stored and written in this
// form.
std::string CompactJson(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The writer escapes msg and data, so error text or Base64 never breaks the reply's JSON.
std::string ReplyJson(int nCode, const std::string& strMsg, const std::string& strData) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("code");
  writer.Int(nCode);
  writer.Key("msg");
  writer.String(strMsg.data(), static_cast<rapidjson::SizeType>(strMsg.size()));
  writer.Key("data");
  writer.String(strData.data(), static_cast<rapidjson::SizeType>(strData.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Reads only the oldest queued OpenSSL error.
std::string OpenSslError() {
  const unsigned long nErr = ERR_get_error();
  if (nErr == 0) return "unknown TLS error";
  char szBuf[256];
  ERR_error_string_n(nErr, szBuf, sizeof(szBuf));
  return szBuf;
}

// The loop is stopped from another thread: libevent needs its locking enabled before the
// base exists.
void EnableLibeventThreads() {
  // evthread_use_pthreads must run once and before event_base_new; Start calls this first each
  // time.
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

// Each accepted connection gets its own TLS session; the bufferevent owns the SSL object
// and the socket (BEV_OPT_CLOSE_ON_FREE).
bufferevent* MakeTlsBufferevent(event_base* pBase, void* pArg) {
  // pArg is the SSL_CTX that Start hands to evhttp_set_bevcb. The fd is -1 because evhttp attaches
  // the accepted socket afterwards; when the bufferevent cannot be made it never took the SSL
  // object, so it is freed here.
  SSL* pSsl = SSL_new(static_cast<SSL_CTX*>(pArg));
  if (!pSsl) return nullptr;
  bufferevent* pBev = bufferevent_openssl_socket_new(pBase, -1, pSsl, BUFFEREVENT_SSL_ACCEPTING,
                                                     BEV_OPT_CLOSE_ON_FREE);
  if (!pBev) SSL_free(pSsl);
  return pBev;
}

}  // namespace

void CCollectorServer::EventBaseFree::operator()(event_base* p) const { event_base_free(p); }
void CCollectorServer::EvhttpFree::operator()(evhttp* p) const { evhttp_free(p); }
void CCollectorServer::SslCtxFree::operator()(ssl_ctx_st* p) const { SSL_CTX_free(p); }
void CCollectorServer::FileClose::operator()(FILE* p) const { fclose(p); }

// m_faults is filled from m_options.faults, which works because m_options is declared before
// m_faults and so is already moved in.
CCollectorServer::CCollectorServer(CollectorOptions options)
    : m_options(std::move(options)), m_faults(m_options.faults) {}

CCollectorServer::~CCollectorServer() { Stop(); }

// m_nPort stays 0 until Start has bound the socket.
std::string CCollectorServer::GetBaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(m_nPort);
}

// Either loads the given chain and key and checks that they match, leaving m_strCaCertPem empty,
// or makes a CA and server certificate in memory and parses their PEM back into objects for the
// context.
bool CCollectorServer::PrepareTls(std::string& strError) {
  m_pSslCtx.reset(SSL_CTX_new(TLS_server_method()));
  if (!m_pSslCtx) {
    strError = "SSL_CTX_new: " + OpenSslError();
    return false;
  }
  // Clients that offer only protocols older than TLS 1.2 fail the handshake.
  SSL_CTX_set_min_proto_version(m_pSslCtx.get(), TLS1_2_VERSION);
  if (!m_options.strCertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(m_pSslCtx.get(), m_options.strCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_pSslCtx.get(), m_options.strKeyFile.c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(m_pSslCtx.get()) != 1) {
      strError = "certificate or key file: " + OpenSslError();
      return false;
    }
    return true;
  }
  CollectorTls tls;
  if (!MakeCollectorTls(tls, strError)) return false;
  std::unique_ptr<BIO, BioFree> pCertBio(
      BIO_new_mem_buf(tls.strServerCertPem.data(), static_cast<int>(tls.strServerCertPem.size())));
  std::unique_ptr<BIO, BioFree> pKeyBio(
      BIO_new_mem_buf(tls.strServerKeyPem.data(), static_cast<int>(tls.strServerKeyPem.size())));
  if (!pCertBio || !pKeyBio) {
    strError = "out of memory";
    return false;
  }
  std::unique_ptr<X509, X509Free> pCert(
      PEM_read_bio_X509(pCertBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, PkeyFree> pKey(
      PEM_read_bio_PrivateKey(pKeyBio.get(), nullptr, nullptr, nullptr));
  if (!pCert || !pKey || SSL_CTX_use_certificate(m_pSslCtx.get(), pCert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(m_pSslCtx.get(), pKey.get()) != 1) {
    strError = "made certificate: " + OpenSslError();
    return false;
  }
  // The CA text is kept for GetCaCertPem, and the file is rewritten whole; a write error shows
  // only in the stream state after close.
  m_strCaCertPem = tls.strCaCertPem;
  if (!m_options.strCaOutFile.empty()) {
    std::ofstream out(m_options.strCaOutFile, std::ios::binary | std::ios::trunc);
    out << m_strCaCertPem;
    out.close();
    if (!out) {
      strError = "cannot write the CA certificate to " + m_options.strCaOutFile;
      return false;
    }
  }
  return true;
}

// Order matters: TLS and the events output first, then libevent locking before the base, then the
// listener, and the loop thread last, once everything it touches exists. A second Start while the
// loop runs is refused.
bool CCollectorServer::Start(std::string& strError) {
  if (m_hLoop.joinable()) {
    strError = "already started";
    return false;
  }
  if (!m_options.strCertFile.empty() && m_options.strKeyFile.empty()) {
    strError = "a certificate file needs its key file";
    return false;
  }
  if (!PrepareTls(strError)) return false;
  // OpenSSL writes to its socket without MSG_NOSIGNAL: a client that hangs up in the middle
  // of an answer would end the whole process with SIGPIPE. Embedded in a test process the
  // collector must survive that as its own main does; a handler someone installed stays.
  struct sigaction old {};
  // The first call only reads the current SIGPIPE action; it is ignored only when still at its
  // default.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  // "-" writes to stdout without taking ownership; m_pEventsFile stays null, so Stop does not
  // close stdout.
  if (m_options.strEventsFile == "-") {
    m_pEventsOut = stdout;
  } else if (!m_options.strEventsFile.empty()) {
    // Appended, so earlier runs' lines stay in the file.
    m_pEventsFile.reset(fopen(m_options.strEventsFile.c_str(), "ab"));
    if (!m_pEventsFile) {
      strError = "cannot open the events file " + m_options.strEventsFile;
      return false;
    }
    m_pEventsOut = m_pEventsFile.get();
  }
  EnableLibeventThreads();
  m_pBase.reset(event_base_new());
  if (!m_pBase) {
    strError = "event_base_new failed";
    return false;
  }
  m_pHttp.reset(evhttp_new(m_pBase.get()));
  if (!m_pHttp) {
    strError = "evhttp_new failed";
    return false;
  }
  // Other methods are refused by evhttp and never reach OnRequest.
  evhttp_set_allowed_methods(m_pHttp.get(), EVHTTP_REQ_POST | EVHTTP_REQ_GET);
  // Bodies over the limit are refused by the HTTP layer and never reach OnRequest, so they are not
  // recorded.
  evhttp_set_max_body_size(m_pHttp.get(), static_cast<ev_ssize_t>(m_options.nMaxBodyBytes));
  evhttp_set_timeout(m_pHttp.get(), 120);
  // Every accepted connection goes through MakeTlsBufferevent, making each one a TLS session.
  evhttp_set_bevcb(m_pHttp.get(), MakeTlsBufferevent, m_pSslCtx.get());
  evhttp_set_gencb(m_pHttp.get(), &CCollectorServer::OnRequest, this);
  // The handle gives the listening fd, from which the real port is read when nPort is 0.
  evhttp_bound_socket* pBound = evhttp_bind_socket_with_handle(
      m_pHttp.get(), "127.0.0.1", static_cast<ev_uint16_t>(m_options.nPort));
  if (!pBound) {
    strError = "cannot bind 127.0.0.1:" + std::to_string(m_options.nPort);
    return false;
  }
  sockaddr_in addr{};
  socklen_t nLen = sizeof(addr);
  if (getsockname(evhttp_bound_socket_get_fd(pBound), reinterpret_cast<sockaddr*>(&addr), &nLen) !=
      0) {
    strError = "getsockname failed";
    return false;
  }
  // With nPort 0 the kernel picks a free port; this is the one GetPort and GetBaseUrl report.
  m_nPort = ntohs(addr.sin_port);
  event_base* pBase = m_pBase.get();
  // The thread gets the raw base pointer; m_pBase stays set until Stop has joined the thread.
  m_hLoop = std::thread([pBase] { event_base_dispatch(pBase); });
  return true;
}

// Also works before Start or twice: every reset is harmless on null and the join happens only for
// a running thread.
void CCollectorServer::Stop() {
  if (m_hLoop.joinable()) {
    // loopexit, not loopbreak: it is queued as an event, so it also ends a loop that has
    // not started dispatching yet (a loop clears an earlier break flag when it starts).
    event_base_loopexit(m_pBase.get(), nullptr);
    m_hLoop.join();
  }
  // evhttp must go before the base it was made on; closing its connections can still call
  // OnEndlessClosed, so the EndlessReply objects are cleared only afterwards.
  m_pHttp.reset();  // closes the listener and every connection
  m_vecEndless.clear();
  m_pBase.reset();
  // Flushes stdout as well, since stdout is not closed here.
  if (m_pEventsOut) fflush(m_pEventsOut);
  m_pEventsOut = nullptr;
  m_pEventsFile.reset();
}

// pArg is the server passed to evhttp_set_gencb.
void CCollectorServer::OnRequest(evhttp_request* pReq, void* pArg) {
  static_cast<CCollectorServer*>(pArg)->HandleRequest(pReq);
}

// Copies path, Content-Type and body into a CollectorRequest, lets a fault take over, otherwise
// dispatches by method and path, records the request and its records, and sends one HTTP 200 whose
// JSON carries the real code.
void CCollectorServer::HandleRequest(evhttp_request* pReq) {
  CollectorRequest request;
  const evhttp_uri* pUri = evhttp_request_get_evhttp_uri(pReq);
  // The URI's path excludes any query string, so "/api/client/sendEvents?x=1" still matches the
  // upload path.
  const char* szPath = pUri ? evhttp_uri_get_path(pUri) : nullptr;
  request.strPath = szPath ? szPath : "";
  const char* szType = evhttp_find_header(evhttp_request_get_input_headers(pReq), "Content-Type");
  request.strContentType = szType ? szType : "";
  evbuffer* pInput = evhttp_request_get_input_buffer(pReq);
  const size_t nBody = evbuffer_get_length(pInput);
  request.strBody.resize(nBody);
  // evbuffer_copyout leaves the input buffer untouched; an empty body skips it because &strBody[0]
  // needs at least one byte.
  if (nBody > 0) evbuffer_copyout(pInput, &request.strBody[0], nBody);

  const bool bPostRequest = evhttp_request_get_command(pReq) == EVHTTP_REQ_POST;
  long nHttpStatus = 0;
  // Only a POST to the upload path counts as an upload here, so key exchanges and GETs meet only
  // bNeverAnswer and bEndlessReply.
  const int nFault = ChooseFault(bPostRequest && request.strPath == kUploadPath, nHttpStatus);
  if (nFault != 0) {
    request.nAnswerCode = nFault;
    // A faulted request is recorded with the fault code as nAnswerCode, with no records, and never
    // counts as an accepted upload.
    Record(std::move(request), {}, false);
    ActOnFault(pReq, nFault, nHttpStatus);
    return;
  }

  std::vector<CollectorRecord> vecRecords;
  std::string strMsg = "ok";
  std::string strData;
  int nCode = 0;
  const bool bPost = evhttp_request_get_command(pReq) == EVHTTP_REQ_POST;
  if (bPost && request.strPath == kKeyExchangePath) {
    nCode = HandleKeyExchange(request);
    if (nCode == 0) {
      // strPayload carries the Base64 key only as far as the reply; it is cleared so on record
      // that field holds decrypted uploads alone.
      strData = request.strPayload;  // the encrypted key, Base64
      request.strPayload.clear();
    } else {
      // HandleKeyExchange returns only 0, 4000 or 4001.
      strMsg = nCode == 4000 ? "malformed form body" : "unreadable public key";
    }
  } else if (bPost && request.strPath == kUploadPath && !m_options.strUploadReply.empty()) {
    // -1 selects strUploadReply as the body; the upload is neither decrypted nor split into
    // records.
    nCode = -1;
  } else if (bPost && request.strPath == kUploadPath) {
    nCode = HandleUpload(request, vecRecords, strMsg);
  } else {
    // Also every GET, since no GET path is served; the HTTP status stays 200.
    nCode = 4004;
    strMsg = "unknown path";
  }
  request.nAnswerCode = nCode;
  request.nRecords = vecRecords.size();

  // The reply leaves in several TLS records; without TCP_NODELAY the later ones wait for
  // the client's delayed ACK (about 40 ms per request).
  if (evhttp_connection* pConn = evhttp_request_get_connection(pReq)) {
    if (bufferevent* pBev = evhttp_connection_get_bufferevent(pConn)) {
      const evutil_socket_t fd = bufferevent_getfd(pBev);
      const int nOne = 1;
      // The setsockopt result is not checked; the reply goes out with or without it.
      if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    }
  }
  std::unique_ptr<evbuffer, EvbufferFree> pReply(evbuffer_new());
  const std::string strReply =
      nCode == -1 ? m_options.strUploadReply : ReplyJson(nCode, strMsg, strData);
  if (pReply) evbuffer_add(pReply.get(), strReply.data(), strReply.size());
  evhttp_add_header(evhttp_request_get_output_headers(pReq), "Content-Type",
                    nCode == -1 ? "text/html; charset=utf-8" : "application/json; charset=utf-8");
  // On record before the reply is queued: a client that has its answer finds the request.
  const bool bAccepted = bPost && request.strPath == kUploadPath && nCode == 0;
  Record(std::move(request), std::move(vecRecords), bAccepted);
  evhttp_send_reply(pReq, HTTP_OK, "OK", pReply.get());
}

// nIndex is the count before this request plus one, so the first request is 1. Lines are written
// under the lock, and waiters are woken after it is released.
void CCollectorServer::Record(CollectorRequest request, std::vector<CollectorRecord> vecRecords,
                              bool bAcceptedUpload) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    request.nIndex = m_vecRequests.size() + 1;
    if (bAcceptedUpload) ++m_nAcceptedUploads;
    for (CollectorRecord& record : vecRecords) record.nRequest = request.nIndex;
    WriteRecordLines(vecRecords);
    m_vecRecords.insert(m_vecRecords.end(), vecRecords.begin(), vecRecords.end());
    m_vecRequests.push_back(std::move(request));
  }
  m_cond.notify_all();
}

// Reads a snapshot of the faults and the accepted count under the lock, then decides with it
// unlocked. The order sets priority: with bEndlessReply and nHttpStatus 503 both set, an upload
// gets the error page while a key exchange gets the endless body.
int CCollectorServer::ChooseFault(bool bUpload, long& nHttpStatus) const {
  CollectorFaults faults;
  size_t nAccepted = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    faults = m_faults;
    nAccepted = m_nAcceptedUploads;
  }
  nHttpStatus = faults.nHttpStatus;
  // A negative threshold disables its fault; a threshold of 0 applies from the first upload,
  // because 0 accepted already reaches it.
  const auto reached = [nAccepted](long nAfter) {
    return nAfter >= 0 && nAccepted >= static_cast<size_t>(nAfter);
  };
  if (faults.bNeverAnswer || (bUpload && reached(faults.nHoldAfterAccepted))) return kHeldCode;
  // Statuses outside 400..599, such as 0 or 200, leave the error-page fault off.
  if (bUpload && faults.nHttpStatus >= 400 && faults.nHttpStatus <= 599) return kErrorPageCode;
  if (faults.bEndlessReply) return kEndlessCode;
  if (bUpload && reached(faults.nDropAfterAccepted)) return kDroppedCode;
  return 0;
}

void CCollectorServer::ActOnFault(evhttp_request* pReq, int nFault, long nHttpStatus) {
  switch (nFault) {
    // No reply is sent; the request stays with evhttp.
    case kHeldCode:
      // evhttp keeps the request until the client goes (or Stop frees every connection).
      return;
    case kErrorPageCode: {
      static const char kPage[] =
          "<!DOCTYPE html><html><head><title>Service Unavailable</title></head><body><h1>"
          "Down for maintenance</h1><p>Please try again later.</p></body></html>";
      std::unique_ptr<evbuffer, EvbufferFree> pReply(evbuffer_new());
      // sizeof counts the terminating NUL, which is not sent.
      if (pReply) evbuffer_add(pReply.get(), kPage, sizeof(kPage) - 1);
      evhttp_add_header(evhttp_request_get_output_headers(pReq), "Content-Type",
                        "text/html; charset=utf-8");
      evhttp_send_reply(pReq, static_cast<int>(nHttpStatus), "Service Unavailable", pReply.get());
      return;
    }
    case kEndlessCode: {
      // Each EndlessReply sits behind its own unique_ptr, so the pointer handed to the callbacks
      // stays valid when the vector grows.
      m_vecEndless.push_back(std::make_unique<EndlessReply>());
      EndlessReply* pEndless = m_vecEndless.back().get();
      pEndless->pServer = this;
      pEndless->pReq = pReq;
      evhttp_connection* pConn = evhttp_request_get_connection(pReq);
      if (pConn) {
        // The close callback is set before the first chunk, so a client that leaves at once still
        // stops the chain.
        evhttp_connection_set_closecb(pConn, &CCollectorServer::OnEndlessClosed, pEndless);
      }
      evhttp_add_header(evhttp_request_get_output_headers(pReq), "Content-Type",
                        "application/json; charset=utf-8");
      // Starts a chunked reply; SendEndlessChunk keeps adding chunks.
      evhttp_send_reply_start(pReq, HTTP_OK, "OK");
      SendEndlessChunk(pEndless);
      return;
    }
    case kDroppedCode:
      // Both directions shut: the client sees the connection end without a reply; evhttp
      // frees the request when it notices.
      if (evhttp_connection* pConn = evhttp_request_get_connection(pReq)) {
        if (bufferevent* pBev = evhttp_connection_get_bufferevent(pConn)) {
          const evutil_socket_t fd = bufferevent_getfd(pBev);
          // The reply is never started; shutting down the socket ends the exchange from the
          // server's side.
          if (fd >= 0) shutdown(fd, SHUT_RDWR);
        }
      }
      return;
    default:
      return;
  }
}

// Each chunk is 64 KiB, a "[" and 65535 spaces. The byte count rises as each chunk is queued, and
// the next chunk is queued only from its completion callback, so the reply grows as fast as the
// client reads.
void CCollectorServer::SendEndlessChunk(EndlessReply* pReply) {
  // "[" and then spaces: valid JSON so far, never complete.
  static const std::string kChunk = "[" + std::string(64 * 1024 - 1, ' ');
  std::unique_ptr<evbuffer, EvbufferFree> pBuffer(evbuffer_new());
  if (!pBuffer) return;
  evbuffer_add(pBuffer.get(), kChunk.data(), kChunk.size());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nEndlessBytes += kChunk.size();
  }
  evhttp_send_reply_chunk_with_cb(pReply->pReq, pBuffer.get(),
                                  &CCollectorServer::OnEndlessChunkSent, pReply);
}

void CCollectorServer::OnEndlessChunkSent(evhttp_connection*, void* pArg) {
  EndlessReply* pReply = static_cast<EndlessReply*>(pArg);
  // The chain ends once the close callback has marked the reply.
  if (pReply->bClosed) return;
  pReply->pServer->SendEndlessChunk(pReply);
}

void CCollectorServer::OnEndlessClosed(evhttp_connection*, void* pArg) {
  static_cast<EndlessReply*>(pArg)->bClosed = true;
}

// Takes effect at the next ChooseFault, which copies the faults under the same lock.
void CCollectorServer::SetFaults(const CollectorFaults& faults) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults = faults;
}

size_t CCollectorServer::GetEndlessBytesSent() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nEndlessBytes;
}

// The count is redone on every wake-up; faulted requests are recorded too, so held or dropped ones
// count.
bool CCollectorServer::WaitForPathRequests(const std::string& strPath, size_t nCount,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const CollectorRequest& r : m_vecRequests) n += r.strPath == strPath ? 1 : 0;
    return n >= nCount;
  });
}

// SplitRawForm fills the fields in the order of the names given: sid, lang, pk. An empty sid is as
// malformed as a body that does not split.
int CCollectorServer::HandleKeyExchange(CollectorRequest& request) {
  std::vector<RawField> vecFields;
  if (!SplitRawForm(request.strBody, {"sid", "lang", "pk"}, vecFields) ||
      vecFields[0].strValue.empty()) {
    return 4000;
  }
  request.strSid = vecFields[0].strValue;
  request.strLang = vecFields[1].strValue;
  const std::string strKey = MakeKeyText(kKeyLength);
  std::string strCipher;
  // A failed random draw gives a short key, which is answered as 4001 just like an unreadable key.
  if (strKey.size() != kKeyLength || !RsaEncryptPkcs1(strKey, vecFields[2].strValue, strCipher)) {
    return 4001;
  }
  request.strPayload = Base64Encode(strCipher);
  std::lock_guard<std::mutex> lock(m_mutex);
  // The key is stored only after encryption succeeded, so a failed exchange leaves an earlier key
  // for the same sid in place.
  m_mapSessionKeys[request.strSid] = strKey;  // a new exchange under the same id replaces
  return 0;
}

// Steps run in order: split, look up the key, decrypt, then the forced first refusal, the fixed
// nAnswerCode, and the JSON check; each failure sets strMsg and returns its code.
int CCollectorServer::HandleUpload(CollectorRequest& request,
                                   std::vector<CollectorRecord>& vecRecords, std::string& strMsg) {
  std::vector<RawField> vecFields;
  if (!SplitRawForm(request.strBody, {"sid", "lang", "data"}, vecFields)) {
    strMsg = "malformed form body";
    return 4000;
  }
  request.strSid = vecFields[0].strValue;
  request.strLang = vecFields[1].strValue;
  std::string strKey;
  bool bRefuseFirst = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapSessionKeys.find(request.strSid);
    if (it != m_mapSessionKeys.end()) strKey = it->second;
    if (m_options.bSessionErrorFirst && !strKey.empty()) {
      // insert reports true only for a sid not yet in the set. The sid is marked here, so a first
      // upload that then fails to decrypt still uses up its one refusal.
      bRefuseFirst = m_setRefusedOnce.insert(request.strSid).second;
    }
  }
  if (strKey.empty()) {
    strMsg = "session not accepted";
    return kSessionErrorCode;
  }
  std::string strCipher;
  if (!Base64Decode(vecFields[2].strValue, strCipher) ||
      !AesEcbDecrypt(strCipher, strKey, request.strPayload)) {
    strMsg = "payload does not decrypt";
    return 4002;
  }
  if (bRefuseFirst) {  // decrypted first, so the refused payload is on record
    strMsg = "session not accepted";
    return kSessionErrorCode;
  }
  if (m_options.nAnswerCode != 0) {
    strMsg = "refused";
    return m_options.nAnswerCode;
  }
  rapidjson::Document doc;
  doc.Parse(request.strPayload.data(), request.strPayload.size());
  // Scalars parse but are refused: a payload of 42 gets 4003.
  if (doc.HasParseError() || !(doc.IsArray() || doc.IsObject())) {
    strMsg = "payload is not JSON";
    return 4003;
  }
  if (doc.IsArray()) {
    // Each array element becomes one record: [{"a":1},{"b":2}] gives two, and [] gives none while
    // still answering 0 and counting as accepted.
    for (const rapidjson::Value& element : doc.GetArray()) {
      vecRecords.push_back(CollectorRecord{0, request.strSid, CompactJson(element)});
    }
  } else {
    vecRecords.push_back(CollectorRecord{0, request.strSid, CompactJson(doc)});
  }
  return 0;
}

// Caller holds m_mutex, so lines of different requests never interleave.
void CCollectorServer::WriteRecordLines(const std::vector<CollectorRecord>& vecRecords) {
  if (!m_pEventsOut) return;
  for (const CollectorRecord& record : vecRecords) {
    rapidjson::StringBuffer sid;
    rapidjson::Writer<rapidjson::StringBuffer> writer(sid);
    writer.String(record.strSid.data(), static_cast<rapidjson::SizeType>(record.strSid.size()));
    std::string strLine = "{\"request\":" + std::to_string(record.nRequest) +
                          ",\"sid\":" + std::string(sid.GetString(), sid.GetSize()) +
                          ",\"record\":" + record.strJson + "}\n";
    fwrite(strLine.data(), 1, strLine.size(), m_pEventsOut);
  }
  fflush(m_pEventsOut);
}

// Returns a copy, so the caller reads it while the loop keeps recording.
std::vector<CollectorRequest> CCollectorServer::GetRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecRequests;
}

std::vector<CollectorRecord> CCollectorServer::GetRecords() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecRecords;
}

size_t CCollectorServer::CountRequests(const std::string& strPath) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const CollectorRequest& request : m_vecRequests) n += request.strPath == strPath ? 1 : 0;
  return n;
}

std::string CCollectorServer::GetSessionKey(const std::string& strSid) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapSessionKeys.find(strSid);
  return it == m_mapSessionKeys.end() ? std::string() : it->second;
}

// Counts every recorded request, faulted ones included; Record notifies after each one.
bool CCollectorServer::WaitForRequests(size_t nCount, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, timeout, [&] { return m_vecRequests.size() >= nCount; });
}

}  // namespace collector
