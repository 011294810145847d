#pragma once
// The one place that decides what a telemetry text does: it classifies each text once (its
// type, a run start, a crash record, whether the message limit is reached, whether it is
// the service's own control turn) and acts on that result once: counts it, rotates the
// live database at the limit or after a crash, hands the rows to the store and tells the
// service what a run start or a crash means.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cipher/RedactionMemory.h"
#include "document/ElementPtr.h"
#include "foundation/WideText.h"

class CSqliteSaveMgr;

// What the dispatcher tells the service. Called on the thread that dispatches (the worker;
// the main thread during the start-up replay); the target outlives the dispatcher.
class IDispatchTarget {
 public:
  virtual ~IDispatchTarget() = default;
  // The live file is committed and closed for a rotation: move it aside for upload and
  // hand it on. True when it was moved.
  virtual bool InitUploadDbMgr() = 0;
  // An application of process nProcessId started a run (not called during a replay).
  virtual void AppStart(int32_t nProcessId) = 0;
  // The application of a stored crash record is gone (not called during a replay).
  virtual void AppCrashExit(int32_t nProcessId) = 0;
  // A crash record is stored, not yet committed; strStored is its text exactly as the
  // Fault row holds it (UTF-8). Returns once the service holds its own copy of the dump
  // (or refused it), so the record's "ACK" may tell the host to delete its dump.
  // blnReplay: stored again at start-up; a copy made before the kill is not made twice.
  virtual void OnCrashStored(const std::string& strStored, bool blnReplay) = 0;
};

// Threads: the main thread during start-up (the journal's replay), then only the worker.
// No lock.
// Invariant: between two messages m_nMsgCount < m_nMaxCommandCount, unless the limit was
// lowered below the count of an opened file (the next message then rotates).
class CMsgDispatcher {
 public:
  static constexpr int32_t kDefaultMaxCommandCount = 10000;

  // What a text is, decided once.
  struct TextClass {
    int32_t nType = 0;        // "MsgType" (0: none readable)
    int32_t nProcessId = 0;   // "MsgApp"
    bool blnRunStart = false;
    bool blnCrash = false;         // a crash record
    bool blnRepeatedCrash = false;  // a second crash of a process in the same run
    bool blnLimit = false;          // the text reaches the message limit: rotate first
    bool blnControl = false;        // an empty text: the service's own retry turn
  };
  enum class Mode { kLive, kReplay };

  // Neither is owned; both outlive the dispatcher. pTarget may be null (tests, tools).
  CMsgDispatcher(CSqliteSaveMgr* pSaveMgr, IDispatchTarget* pTarget);
  CMsgDispatcher(const CMsgDispatcher&) = delete;
  CMsgDispatcher& operator=(const CMsgDispatcher&) = delete;

  // Stores one text of journal sequence nSeq (0: not journalled), deciding and doing all
  // it means. An empty text is the retry turn: rows held while the disk refused them are
  // tried again. Rows stay in the store's open group; the caller commits
  // (CSqliteSaveMgr::CommitPending) after its batch.
  TextClass Dispatch(uint64_t nSeq, const WideText& strMsg, Mode mode = Mode::kLive);
  // One text alone: false only for an empty text. blnMoreQueued: the row may join the
  // group committed with the next texts; false commits now.
  bool DispatchMessage(const WideText& strMsg, bool blnMoreQueued = false);

  // Event-loop thread, cheap and without parsing: true when the text may be a crash record
  // (its "ACK" waits for the worker, which makes the service's copy of the dump first).
  // Never false for a crash record; rarely true for another text.
  static bool MayBeCrashRecord(const std::string& strUtf8);

  // 0 (or less) leaves the limit unchanged.
  void SetMaxCommandCount(int32_t nMaxCommandCount);
  // Messages counted into the open file (a file opened since the last text counts from
  // what it holds).
  int32_t GetMsgCount() const;
  int32_t GetMaxCommandCount() const { return m_nMaxCommandCount; }
  const WideText& GetLastRunStart() const { return m_strLastRunStart; }
  // A run start carried over from before a restart: the last run start when no newer one
  // came. Start-up only.
  void SetCarriedRunStart(const WideText& strRunStart);

  // Non-null: the user names in every text dispatched are remembered there (the privacy
  // filter's "seen" names). Set before the worker starts.
  void SetRedactionMemory(std::shared_ptr<CRedactionMemory> pMemory) {
    m_pRedactionMemory = std::move(pMemory);
  }

  // The text that is parsed and stored: every backslash doubled, unless the doubled text
  // no longer parses while the text as received does (then the text as received).
  // pParsed, when given, receives the parsed text (empty when neither form parses), and
  // pUtf8 the result as UTF-8.
  static WideText PrepareText(const WideText& strMsg, ElementPtr* pParsed = nullptr,
                              std::string* pUtf8 = nullptr);

 private:
  // Closes the live file, has the service move it aside and opens a fresh one that begins
  // with the last run start. False when no file opened (the rows that follow are held).
  bool Rotate();

  // Follows the store's opens: a file opened since the last text counts from its largest
  // Operations id.
  void SyncCount() const;

  mutable int32_t m_nMsgCount = 0;  // messages dispatched into the current database
  int32_t m_nMaxCommandCount = kDefaultMaxCommandCount;
  mutable uint64_t m_nSeenOpenSerial = 0;  // the store's open that m_nMsgCount counts
  WideText m_strLastRunStart;      // last run start as dispatched; survives rotations
  // Processes whose crash was recorded since their last run start: a repeated record is
  // stored, but neither rotates nor ends the application again.
  std::set<int32_t> m_setCrashed;
  CSqliteSaveMgr* m_pSaveMgr;  // non-owning
  IDispatchTarget* m_pTarget;  // non-owning; may be null
  std::shared_ptr<CRedactionMemory> m_pRedactionMemory;  // null: nothing remembered
};
