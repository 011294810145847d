#pragma once
// The worker's entry for every queued telemetry text: counts it, doubles its backslashes,
// rotates the live database when the count reaches the limit, and hands the text to the
// save manager.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "cipher/RedactionMemory.h"
#include "document/ElementPtr.h"
#include "foundation/WideText.h"
#include "store/SqliteSaveMgr.h"

// Threads: only the thread that owns the store at the time uses it: the worker, or the
// event loop handling a text itself while the worker is idle (service/ThreadMgr's
// HandleHere keeps the two apart). The service sets the limit during start-up, before the
// worker runs. No lock.
// Invariant: between two messages m_nMsgCount < m_nMaxCommandCount, unless the limit was
// lowered below the count of an opened file (the next message then rotates).
class CMsgDispatcher : public IDispatchState {
 public:
  static constexpr int32_t kDefaultMaxCommandCount = 10000;

  // pSaveMgr is not owned and must outlive the dispatcher's use; the dispatcher registers
  // itself with it (count on every Open, last run start).
  explicit CMsgDispatcher(CSqliteSaveMgr* pSaveMgr);
  CMsgDispatcher(const CMsgDispatcher&) = delete;
  CMsgDispatcher& operator=(const CMsgDispatcher&) = delete;

  // False only for an empty text (not counted). blnMoreQueued: more texts are waiting in
  // the queue (or the caller commits the group itself later, with the save manager's
  // HoldCommits(false)), so the row may join a group of rows committed together; the
  // group is committed when a text arrives with blnMoreQueued false, before any close and
  // before the crash context reads the database. Rows, order, values and log lines are
  // those of one commit per message.
  bool DispatchMessage(const WideText& strMsg, bool blnMoreQueued = false);
  // DispatchMessage with its row left in the open group (blnMoreQueued true), for a
  // thread that must never wait on a rotation, the folder or the crash context: false,
  // with nothing changed (not even counted), when the text would rotate the database,
  // is a run start or a crash record, or the store holds rows it could not write. Those
  // are the worker's.
  bool DispatchWithoutRotation(const WideText& strMsg);
  // 0 (or less) leaves the limit unchanged.
  void SetMaxCommandCount(int32_t nMaxCommandCount);
  void SetMsgCount(int32_t nMsgCount) override { m_nMsgCount = nMsgCount; }

  // Non-null: the user names in every text dispatched are remembered there (the privacy
  // filter's "seen" names). Set before the worker starts.
  void SetRedactionMemory(std::shared_ptr<CRedactionMemory> pMemory) {
    m_pRedactionMemory = std::move(pMemory);
  }

  int32_t GetMsgCount() const { return m_nMsgCount; }
  int32_t GetMaxCommandCount() const { return m_nMaxCommandCount; }
  const WideText& GetLastRunStart() const override { return m_strLastRunStart; }
  void SetLastRunStart(const WideText& strMsg) override { m_strLastRunStart = strMsg; }

  // The text that is parsed and stored: every backslash doubled, unless the doubled text
  // no longer parses while the text as received does (then the text as received).
  // pParsed, when given, receives the parsed text (empty when neither form parses), and
  // pUtf8 the result as UTF-8.
  static WideText PrepareText(const WideText& strMsg, ElementPtr* pParsed = nullptr,
                              std::string* pUtf8 = nullptr);

 private:
  // Counts and stores a text already prepared (PrepareText): the common part of both entries.
  void Dispatch(const WideText& strMsg, const WideText& strText, const ElementPtr& pMsg,
                std::string& strUtf8, bool blnMoreQueued);

  int32_t m_nMsgCount = 0;  // messages dispatched into the current database
  int32_t m_nMaxCommandCount = kDefaultMaxCommandCount;
  WideText m_strLastRunStart;  // last run start as dispatched; survives rotations
  CSqliteSaveMgr* m_pSaveMgr;  // non-owning
  std::shared_ptr<CRedactionMemory> m_pRedactionMemory;  // null: nothing remembered
};
