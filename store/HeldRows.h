#pragma once
// The rows the live database could not take: kept in order, bounded by the bytes of their
// values, until the file takes them again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One insert as issued: the statement with "?" placeholders and its values.
struct PendingRow {
  const char* szSql;  // one of the store's static statement texts
  int64_t nRunPeriodId;
  int64_t nProcessId;
  int32_t nCommandFlg;       // bound only by the Operations insert
  std::string strValue;      // the encoded MsgValue
  uint64_t nOpenSerial = 0;  // which open of the live file the row was made for
  uint64_t nSeq = 0;         // journal sequence of the text the row belongs to (0: none)
};

// Oldest first. Beyond the bound the oldest rows are dropped, never the last one left, so a
// single row larger than the bound is still kept. Dropped rows are counted for the life of
// the object.
//
// Threads: the rows belong to the thread that stores (the store's writer); only
// GetDroppedTotal may be read from any thread.
class CHeldRows {
 public:
  explicit CHeldRows(size_t nMaxBytes) : m_nMaxBytes(nMaxBytes) {}

  bool IsEmpty() const { return m_deqRows.empty(); }
  size_t GetCount() const { return m_deqRows.size(); }
  size_t GetMaxBytes() const { return m_nMaxBytes; }
  void SetMaxBytes(size_t nMaxBytes) { m_nMaxBytes = nMaxBytes; }
  uint64_t GetDroppedTotal() const { return m_nDroppedTotal.load(std::memory_order_relaxed); }

  // Keeps row behind the held ones; answers how many of the oldest were dropped for it.
  uint64_t PushBack(PendingRow&& row);
  // Keeps vecRows, in their order, ahead of the held ones (they were committed into a file
  // that went away, before anything now held); answers how many of the oldest were dropped.
  uint64_t PushFront(std::vector<PendingRow>&& vecRows);
  // Puts row first without applying the bound: a run start the held rows need ahead of
  // them must not push one of them out.
  void PutFirst(PendingRow&& row);

  // The i-th oldest row (i < GetCount()), to be written in place.
  PendingRow& At(size_t i) { return m_deqRows[i]; }
  // The journal sequence of the oldest row (0 when none is held).
  uint64_t FrontSeq() const { return m_deqRows.empty() ? 0 : m_deqRows.front().nSeq; }
  // True when a held row was made by the statement szSql (compared as the same text).
  bool HoldsStatement(const char* szSql) const;
  // Removes the nCount oldest rows (nCount <= GetCount()) and hands them over, in order.
  std::vector<PendingRow> TakeFront(size_t nCount);

 private:
  uint64_t DropBeyondBound();

  std::deque<PendingRow> m_deqRows;  // oldest first
  size_t m_nBytes = 0;               // value bytes of m_deqRows
  size_t m_nMaxBytes;
  std::atomic<uint64_t> m_nDroppedTotal{0};
};
