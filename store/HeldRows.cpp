/*
 * Keeps a deque of rows and a running total of their value bytes in step: every insert adds the
 * row's strValue size, and every removal subtracts it. PushBack and PushFront then apply the bound
 * through DropBeyondBound, which removes rows from the oldest end. PutFirst skips the bound, and
 * TakeFront hands rows out oldest first.
 */
#include "store/HeldRows.h"

#include <utility>

uint64_t CHeldRows::PushBack(PendingRow&& row) {
  m_nBytes += row.strValue.size();
  m_deqRows.push_back(std::move(row));
  return DropBeyondBound();
}

uint64_t CHeldRows::PushFront(std::vector<PendingRow>&& vecRows) {
  // Walking the vector backwards and pushing each row to the front keeps the vector's order: A, B
  // go in as B then A, leaving A, B ahead of the held rows.
  for (auto it = vecRows.rbegin(); it != vecRows.rend(); ++it) {
    m_nBytes += it->strValue.size();
    m_deqRows.push_front(std::move(*it));
  }
  // Only moved-from rows are left, so the caller gets back an empty vector.
  vecRows.clear();
  return DropBeyondBound();
}

void CHeldRows::PutFirst(PendingRow&& row) {
  m_nBytes += row.strValue.size();
  m_deqRows.push_front(std::move(row));
}

bool CHeldRows::HoldsStatement(const char* szSql) const {
  for (const PendingRow& row : m_deqRows) {
    if (row.szSql == szSql) return true;
  }
  return false;
}

std::vector<PendingRow> CHeldRows::TakeFront(size_t nCount) {
  std::vector<PendingRow> vecTaken;
  vecTaken.reserve(nCount);
  for (size_t i = 0; i < nCount && !m_deqRows.empty(); ++i) {
    m_nBytes -= m_deqRows.front().strValue.size();
    vecTaken.push_back(std::move(m_deqRows.front()));
    m_deqRows.pop_front();
  }
  // An emptied deque always reports zero bytes.
  if (m_deqRows.empty()) m_nBytes = 0;
  return vecTaken;
}

uint64_t CHeldRows::DropBeyondBound() {
  uint64_t nDropped = 0;
  // The size check keeps the last row: with a bound of 100 and a single row of 150 bytes, nothing
  // is dropped.
  while (m_nBytes > m_nMaxBytes && m_deqRows.size() > 1) {
    m_nBytes -= m_deqRows.front().strValue.size();
    m_deqRows.pop_front();
    ++nDropped;
  }
  if (nDropped > 0) m_nDroppedTotal.fetch_add(nDropped, std::memory_order_relaxed);
  return nDropped;
}
