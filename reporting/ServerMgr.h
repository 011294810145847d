#pragma once
// Client of the remote collection server: its settings, the session-key exchange, event
// records, the encrypted upload with one resend on a session error, and crash-dump
// packaging.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cipher/Redactor.h"
#include "foundation/FileHandles.h"
#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"

class CStatisticalObjMgr;

// What became of the last send (SendRecordBatch, SendCrashRecord, ResendOnSessionError).
// A send is judged when the server answered it with its JSON reply: kAccepted (code 0, or
// a reply without "code") or kRefused (any other code, after the one resend on a session
// error). kUnjudged: no such answer (transfer error, time-out, cancelled or oversized
// transfer, no session obtainable, a reply that is not JSON, an HTTP 5xx status); the
// records may or may not have reached the server. kNotSent: uploading is off, nothing
// left. kNothingToSend: the input was empty, nothing to judge.
enum class SendOutcome { kAccepted, kRefused, kUnjudged, kNotSent, kNothingToSend };

// Reply record of one server exchange; owned by the caller, passed by pointer (may be
// null). code: 0 success; otherwise the server's code, a libcurl result code,
// CServerMgr::kReplyUnreadable or CServerMgr::kNoRsaKeyPair. Callers set it to -1 before
// an exchange.
struct ServerResult {
  int32_t code = -1;
  WideText msg;   // the server's "msg"
  WideText data;  // the server's "data"
};

// Threads: InitServerConfig runs on the thread that opens the owning upload manager; every
// other operation runs on that manager's upload thread only. Managers of different
// uploads share nothing but the process-wide HTTP client, the diagnostic log and the
// database folder.
//
// Session invariant: a session is held when m_strSid and m_strDesKey are both non-empty;
// they are set together by a successful key exchange and never cleared.
class CServerMgr {
 public:
  static constexpr int32_t kSessionErrorCode = 2000003;  // server does not accept the session
  static constexpr int32_t kReplyUnreadable = 101;       // msg "error formatting"
  static constexpr int32_t kNoRsaKeyPair = 103;
  static constexpr size_t kSessionKeyBytes = 16;  // AES-128; a shorter key is no session
  // "MaxDumpSize": the largest crash dump, in bytes, that is packed and sent. Sending one
  // holds its request body, about 1.8 times the archive (Base64 of the encrypted Base64
  // text); everything else streams in chunks. The configured value is capped.
  static constexpr int64_t kDefaultMaxDumpSize = 33554432;
  static constexpr int64_t kMaxDumpSizeCeiling = int64_t{1} << 30;
  // Longest reply body read from the collection server; a longer one aborts its transfer
  // (an unjudged send). Real replies are a few hundred bytes.
  static constexpr size_t kMaxReplyBytes = 1u << 20;

  // context: the log and the settings an upload reads (debug, uploading allowed, the
  // configuration read afresh, host facts, the redaction salt and memory, the folder);
  // not owned, it outlives the manager.
  explicit CServerMgr(IServiceContext& context);
  virtual ~CServerMgr();
  CServerMgr(const CServerMgr&) = delete;
  CServerMgr& operator=(const CServerMgr&) = delete;

  // ---- configuration and key exchange ----

  // Takes the server keys ("ClientRsa", "SendEvents", "RsaContentType",
  // "SendContentType", "Lange", "AppId", "ChannelCode") and "MaxDumpSize" (a whole number
  // of bytes from 0 to kMaxDumpSizeCeiling; any other value keeps the default) from
  // strConfigText, or from the service's configuration file, read afresh now, when it is
  // empty. Text that is not a JSON object changes
  // nothing (the channel code stays empty); otherwise the channel code becomes "0" unless
  // "ChannelCode" gives it. The privacy switches "RedactPaths" and "RedactUsers" (1: on)
  // and "AttachDumpsWhenRedacted" (1: on) are read from the same text; the filter takes
  // the service context's salt and memory (its own memory, holding the local user and
  // host, when no context keeps one). Always true.
  bool InitServerConfig(const WideText& strConfigText);
  // What the configuration text says about dumps, by the rules above: "MaxDumpSize", and
  // whether a crash record may carry its dump at all (no privacy switch on, or
  // "AttachDumpsWhenRedacted" is 1). The service reads it when a crash record is stored.
  struct DumpSettings {
    int64_t nMaxDumpSize = kDefaultMaxDumpSize;
    bool blnAttachDumps = true;
  };
  static DumpSettings ReadDumpSettings(const WideText& strConfigText);
  // Replaces m_wstrSid with a fresh random id of the form 8-4-4-4-12 lowercase hex digits.
  void MakeSessionId();
  // One key exchange under m_wstrSid (made first when empty). True when the server
  // answered with code 0; m_strSid and m_strDesKey then hold the new session (the key is
  // empty, so no session, when the reply carried none or it did not decrypt to at least
  // kSessionKeyBytes bytes).
  bool InitClientCryptDesKey(ServerResult* pResult);
  // Reads "code" (0 when absent or not JSON), "msg" and "data" into pResult; true when the
  // code is 0. Whether a reply is the server's answer at all is SendDataToSrv's question.
  bool ParseServerReply(const WideText& strReply, ServerResult* pResult);
  // Stores a transport error code and logs it.
  void setResultErrorCode(int32_t nCode, ServerResult* pResult);

  // ---- event records ----

  // One event record: "event" when blnIsEvent, else "error" (crash) with the five error
  // members. strExtra (the stored record's data object as JSON) goes in verbatim; empty
  // gives ": {}". Every other value is a JSON string, escaped, so the record is valid JSON
  // whatever the host reported.
  WideText BuildEventJson(const WideText& strExtra, bool blnIsEvent);
  // Local calendar time "YYYY-MM-DD HH:MM:SS" (year as many digits as it has).
  static WideText FormatLocalTime();
  static WideText FormatLocalTime(time_t tNow);
  // Sets "category", "action" and "label" of the record (of every element of an array
  // record) from the command tables and rewrites it in the document writer's form. An
  // empty command name or record changes nothing.
  static void ApplyCommandCategory(const WideText& strCommand, WideText& strRecord);

  // ---- upload and crash-dump packaging ----

  // Sends one crash record (stored message text, UTF-8) with its packed dump. With a
  // privacy switch on the record carries no dump unless "AttachDumpsWhenRedacted" is 1:
  // a raw memory dump holds paths and names the filter cannot reach. False without
  // sending when uploading is off or the text is empty. A copy of the dump that the service
  // is still making for this crash (SetDumpCopyWait) is waited for, never
  // made twice; when it does not end in time the send is not made (unjudged).
  bool SendCrashRecord(const std::string& strMsg);
  // Sends the records of a group of stored message texts (UTF-8) as one array; rows
  // without a data object yield no record. blnApplyCategories: fill in each record's
  // command category, action and label. False without sending when uploading is off or
  // the list is empty.
  bool SendRecordBatch(const std::vector<std::string>& vecMsgs, bool blnApplyCategories);
  // gzip of strSource at strDest; true when the archive was written.
  bool CompressFileToZip(const WideText& strSource, const WideText& strDest);
  // Encrypts the payload (a JSON array of records) under the session key, making a session
  // first when none is held, and posts it. The privacy filter (CRedactor::FilterPayload)
  // runs here, on every payload, just before the encryption and the origin-request log
  // line: the one place where the switches act on what leaves the machine. True for a
  // reply that is a JSON object with "code" 0 or without "code"; a reply that is not a JSON
  // object (an error page) is kReplyUnreadable and, like a transfer error, leaves the send
  // unjudged. The payload is UTF-8: a crash record with its dump is never widened (4 bytes
  // a character). The origin-request log line shows each "dumpGzipData" value as its
  // length only, and a request body over kMaxLoggedBodyBytes is logged cut, with its size.
  bool SendDataToSrv(const std::string& strPayload, ServerResult* pResult);
  // SendDataToSrv; on kSessionErrorCode one new key exchange (same session id) and one
  // resend. The result is that of the last call made.
  bool ResendOnSessionError(const std::string& strPayload, ServerResult* pResult);
  static constexpr size_t kMaxLoggedBodyBytes = 64 * 1024;

  // Packs the dump into the database folder and returns the record with "dumpGzipData"
  // (Base64 of the archive) set on it (on every element of an array record), rewritten
  // in the document writer's form, in UTF-8: the form the crash record is sent in, so the
  // Base64 text is never widened. Only a regular file (after following links) of at most
  // "MaxDumpSize" bytes that CheckDumpFile accepts (not empty or procfs, outside the
  // database and log folders, none of the service's own files) is packed, into a fresh
  // file (CDbFolderFiles::DumpArchiveName, never one of the service's names, never over
  // an existing file); any other dump is logged (a refused one with the line of a
  // dump not packed, and its reason). The only archive attached is one the service packed from this
  // crash's dump: with strCrashText (the stored crash text) the archive is linked to it by
  // a side record, and a later pass whose dump is gone attaches that archive. Otherwise
  // the record comes back unchanged.
  std::string AttachDumpData(const WideText& strRecord, const WideText& strDumpPath,
                             const std::string& strCrashText = std::string());
  // gzipFile with its failures logged; true on success. Unbounded: a rotated database.
  bool GzipDumpToFile(const std::string& strSource, const std::string& strDest);
  // The whole file as Base64 (ASCII), read in chunks: only a regular file of at most
  // nMaxBytes bytes (checked on the open descriptor, and while reading) is read; false
  // otherwise, and when it cannot be opened or read, with strOut unchanged. Never blocks
  // on a FIFO.
  bool ReadFileAsBase64(const std::string& strPath, std::string& strOut, uint64_t nMaxBytes);
  // Appends EncryptText(strHead + Base64 of the nBytes bytes of nFd + strTail, strKey) to
  // strOut, reading the file from offset 0 in chunks: neither the file's Base64 text nor
  // the plain payload is ever whole in memory. False when the file does not hold exactly
  // nBytes bytes now, cannot be read, or the cipher fails (strOut then holds a partial
  // text).
  static bool AppendEncryptedSplice(const std::string& strHead, int nFd, uint64_t nBytes,
                                    const std::string& strTail, const std::wstring& strKey,
                                    std::string& strOut);

  // The archive name of a dump: its file name (after the last "/" or "\"), cut at its last
  // dot, followed by ".zip" ("C:\dumps\app.1.dmp" gives "app.1.zip").
  static WideText MakeDumpArchiveName(const WideText& strDumpPath);
  // The payload as the origin-request log line shows it outside debug mode: the value of
  // every "licensekey" member (any case) replaced by "***".
  static WideText MaskLicenseKey(const WideText& strPayload);

  // ---- outcome and cancellation ----

  // The outcome of the last SendRecordBatch, SendCrashRecord or ResendOnSessionError.
  SendOutcome GetLastOutcome() const { return m_lastOutcome; }
  // Why the last send was not judged or was refused, as a sentence for an operator ("could
  // not connect to the collection server (curl 7: ...)"); empty after an accepted send.
  const std::string& GetLastFailure() const { return m_strLastFailure; }
  // The server's code of the last refused send; 0 otherwise.
  int32_t GetLastRefusalCode() const { return m_nLastRefusalCode; }
  // The last send did not reach the server at all (no connection, no TLS session): every
  // file waits for the server, not only this one.
  bool IsServerUnreachable() const { return m_blnLastUnreachable; }
  // The operator's sentence for a failed exchange: nCurl the transfer's result (0 when the
  // server answered), blnJudged whether the server's JSON reply came, the result record.
  static std::string DescribeFailure(int nCurl, bool blnJudged, const ServerResult& result,
                                     long nHttpStatus);
  // Transfer results that mean the server could not be reached (resolve, connect, TLS).
  static bool IsUnreachableResult(int nCurl);
  // A flag that, once true, cancels the running transfer and every later one (unjudged).
  // Not owned; must outlive the manager's sends. Null: never cancelled.
  void SetCancelFlag(const std::atomic<bool>* pCancel) { m_pCancel = pCancel; }
  // Waits while the service's own copy of the dump of the crash strCrashKey
  // (CDbFolderFiles::CrashKeyOf of its stored text) is queued or being made. True when none
  // is (any more); false when one still is after the service's bound, *pCancel became
  // true or the service stops. Runs on the thread of the pass.
  using DumpCopyWait =
      std::function<bool(const std::string& strCrashKey, const std::atomic<bool>* pCancel)>;
  // Null (the default): no copy is ever being made, nothing to wait for.
  void SetDumpCopyWait(DumpCopyWait fnWait) { m_fnDumpCopyWait = std::move(fnWait); }

  // ---- state ----

  void SetStatObjMgr(CStatisticalObjMgr* pStatObjMgr) { m_pStatObjMgr = pStatObjMgr; }
  const CRedactor& GetRedactor() const { return m_redactor; }
  // The user names and accounts in stored message texts (UTF-8) that a pass is about to
  // send: the filter replaces them wherever they appear (memory only).
  void NoteUserValues(const std::vector<std::string>& vecMsgs);

  // ---- for tests only: the service neither reads nor sets these ----

  void TEST_SetMaxDumpSize(int64_t nBytes) { m_nMaxDumpSize = nBytes; }
  int64_t TEST_GetMaxDumpSize() const { return m_nMaxDumpSize; }
  const std::string& TEST_GetDesKey() const { return m_strDesKey; }
  const std::string& TEST_GetSessionSid() const { return m_strSid; }
  const WideText& TEST_GetSid() const { return m_wstrSid; }
  const WideText& TEST_GetClientRsaUrl() const { return m_wstrClientRsaUrl; }
  const WideText& TEST_GetSendEventsUrl() const { return m_wstrSendEventsUrl; }
  const WideText& TEST_GetRsaContentType() const { return m_wstrRsaContentType; }
  const WideText& TEST_GetSendContentType() const { return m_wstrSendContentType; }
  const WideText& TEST_GetLang() const { return m_wstrLang; }
  const WideText& TEST_GetAppId() const { return m_wstrAppId; }
  const WideText& TEST_GetChannelCode() const { return m_wstrChannelCode; }

 private:
  // The log line of a failed pack: gzipFile's result 1 to 4.
  void LogPackFailure(int nResult, const WideText& strDumpPath);
  // Makes a new session id and exchanges keys when no session is held; true when one is.
  // Otherwise pResult (may be null) holds the key exchange's code and message.
  bool EnsureSession(ServerResult* pResult);
  // One POST with the reply bound and the cancel flag; the curl result (0: a reply came).
  // m_nLastHttpStatus holds the status of that reply.
  int Post(const WideText& strUrl, const std::string& strBody, std::string& strReply);
  // Sets m_lastOutcome from the result of a finished send.
  void JudgeSend(bool blnAccepted, const ServerResult& result);

  // A crash record's dump archive, spliced into the payload only while it is encrypted:
  // the payload is the text before strMarker, the archive's Base64 text, and the text after
  // it. The marker (a value found nowhere else in the record) stands for the Base64 text
  // while the payload is filtered and logged.
  struct DumpSplice {
    std::string strMarker;
    std::unique_ptr<UniqueFd> pArchive;  // checked to be a regular file of nBytes bytes
    uint64_t nBytes = 0;
  };
  // AttachDumpData's packing: true with the record written (in UTF-8, into strMarked)
  // carrying splice.strMarker as every "dumpGzipData" value and the archive open in
  // splice; false with the record unchanged in strMarked when no archive is attached.
  bool PrepareDumpSplice(const WideText& strRecord, const WideText& strDumpPath,
                         const std::string& strCrashText, std::string& strMarked,
                         DumpSplice& splice);
  // SendDataToSrv and ResendOnSessionError for a payload that may carry a dump (pSplice:
  // its marker stands in strPayload for the archive's Base64 text; null: none).
  bool SendPayload(const std::string& strPayload, const DumpSplice* pSplice,
                   ServerResult* pResult);
  bool ResendPayload(const std::string& strPayload, const DumpSplice* pSplice,
                     ServerResult* pResult);

  CStatisticalObjMgr* m_pStatObjMgr = nullptr;  // not owned; product information
  IServiceContext& m_context;
  std::string m_strDesKey;                      // session key, UTF-8 bytes as delivered
  std::string m_strSid;  // UTF-8 session id under which m_strDesKey was obtained
  WideText m_wstrSid;    // current session id
  WideText m_wstrClientRsaUrl;
  WideText m_wstrSendEventsUrl;
  WideText m_wstrRsaContentType;   // kept from the configuration; no request uses it
  WideText m_wstrSendContentType;  // kept from the configuration; no request uses it
  WideText m_wstrLang;
  WideText m_wstrAppId;
  WideText m_wstrChannelCode;
  int64_t m_nMaxDumpSize = kDefaultMaxDumpSize;  // "MaxDumpSize"
  const std::atomic<bool>* m_pCancel = nullptr;  // not owned
  DumpCopyWait m_fnDumpCopyWait;                 // null: nothing to wait for
  long m_nLastHttpStatus = 0;                    // of the last reply received
  bool m_blnLastReplyJudged = false;  // the last SendDataToSrv got the server's JSON reply
  SendOutcome m_lastOutcome = SendOutcome::kNothingToSend;
  std::string m_strLastFailure;
  int m_nLastCurl = 0;               // transfer result of the last Post
  std::string m_strLastDumpArchive;  // archive attached by the last AttachDumpData
  int32_t m_nLastRefusalCode = 0;    // see GetLastRefusalCode
  bool m_blnLastUnreachable = false;
  // Applied to each payload just before it is encrypted; the stored rows keep the values.
  CRedactor m_redactor;
  bool m_blnAttachDumpsWhenRedacted = false;  // "AttachDumpsWhenRedacted"
};
