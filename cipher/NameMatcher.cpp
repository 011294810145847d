// The matching key and the automaton over the names' keys (see NameMatcher.h).
#include "cipher/NameMatcher.h"

#include <QChar>
#include <QString>
#include <QVector>

#include <algorithm>
#include <deque>
#include <numeric>
#include <unordered_map>

static_assert(sizeof(wchar_t) == 4, "texts are UTF-32: one wchar_t per code point");

namespace {

// Edge kinds of a name and of its neighbours.
constexpr uint8_t kOther = 0;
constexpr uint8_t kLetter = 1;
constexpr uint8_t kDigit = 2;

bool IsMark(uint32_t c) {
  if (c < 0x300) return false;
  const QChar::Category cat = QChar::category(c);
  return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining ||
         cat == QChar::Mark_Enclosing || QChar::combiningClass(c) != 0;
}

bool IsDigitChar(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  if (c < 0x80) return c >= '0' && c <= '9';
  return QChar::isDigit(c);
}

uint8_t KindOf(wchar_t ch) {
  if (IsBoundingLetter(ch)) return kLetter;
  if (IsDigitChar(ch)) return kDigit;
  return kOther;
}

// The key of one segment that starts with a character outside ASCII (or an ASCII
// character followed by marks): NFKC, case folding, NFKD, then without nonspacing marks
// and format characters, folded once more, the dotless i as i and the sharp s as "ss".
std::wstring SegmentKey(const wchar_t* p, size_t n) {
  const QString strSegment =
      QString::fromUcs4(reinterpret_cast<const uint*>(p), static_cast<int>(n));
  const QVector<uint> vecFolded = strSegment.normalized(QString::NormalizationForm_KC)
                                      .toCaseFolded()
                                      .normalized(QString::NormalizationForm_KD)
                                      .toUcs4();
  std::wstring strOut;
  for (uint c : vecFolded) {
    const QChar::Category cat = QChar::category(c);
    if (cat == QChar::Mark_NonSpacing || cat == QChar::Other_Format) continue;
    // Qt folds one code point to one: the capital I with a dot keeps its I until here, and
    // the sharp s is folded to "ss" by hand, as full case folding does.
    c = QChar::toCaseFolded(c);
    if (c == 0x131) c = 'i';  // dotless i: "IŞIK" and "Işık" are one name
    if (c == 0xDF || c == 0x1E9E) {
      strOut += L"ss";
      continue;
    }
    strOut += static_cast<wchar_t>(c);
  }
  return strOut;
}

// Single characters repeat: their keys are kept per thread (a bounded cache, emptied when
// full), so a long text outside ASCII costs a lookup per character.
const std::wstring& CachedCharKey(wchar_t ch) {
  thread_local std::unordered_map<wchar_t, std::wstring> mapCache;
  constexpr size_t kMaxCached = 1 << 15;
  const auto it = mapCache.find(ch);
  if (it != mapCache.end()) return it->second;
  if (mapCache.size() >= kMaxCached) mapCache.clear();
  return mapCache.emplace(ch, SegmentKey(&ch, 1)).first->second;
}

}  // namespace

bool IsBoundingLetter(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (!QChar::isLetter(c)) return false;
  switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
    case QChar::Script_Yi:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
    case QChar::Script_Tibetan:
      return false;
    default:
      return true;
  }
}

MatchKey MakeMatchKey(const std::wstring& strText) {
  MatchKey key;
  const size_t n = strText.size();
  key.strKey.reserve(n);
  key.vecFrom.reserve(n);
  size_t i = 0;
  while (i < n) {
    const wchar_t ch = strText[i];
    size_t j = i + 1;
    while (j < n && IsMark(static_cast<uint32_t>(strText[j]))) ++j;
    const uint32_t nFrom = static_cast<uint32_t>(i);
    if (static_cast<uint32_t>(ch) < 0x80) {
      // ASCII: its key is its small letter, whatever marks follow (they are dropped).
      key.strKey += (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch + 32) : ch;
      key.vecFrom.push_back(nFrom);
    } else {
      const std::wstring strSegKey = j == i + 1 ? CachedCharKey(ch) : SegmentKey(&strText[i], j - i);
      for (wchar_t k : strSegKey) {
        key.strKey += k;
        key.vecFrom.push_back(nFrom);
      }
    }
    i = j;
  }
  return key;
}

std::wstring MatchKeyOf(const std::wstring& strText) { return MakeMatchKey(strText).strKey; }

CNameMatcher::CNameMatcher(const std::vector<std::wstring>& vecKeys) {
  std::fill(std::begin(m_rootAscii), std::end(m_rootAscii), -1);
  m_vecPatternLen.resize(vecKeys.size());
  m_vecEdgeKinds.resize(vecKeys.size() * 2);
  for (size_t i = 0; i < vecKeys.size(); ++i) {
    m_vecPatternLen[i] = static_cast<uint32_t>(vecKeys[i].size());
    if (vecKeys[i].empty()) continue;
    m_vecEdgeKinds[2 * i] = KindOf(vecKeys[i].front());
    m_vecEdgeKinds[2 * i + 1] = KindOf(vecKeys[i].back());
  }
  // The trie from the keys in sorted order: a key shares its path with the one before as
  // far as their common prefix, and every node's children are made in character order.
  std::vector<size_t> vecOrder(vecKeys.size());
  std::iota(vecOrder.begin(), vecOrder.end(), 0);
  std::stable_sort(vecOrder.begin(), vecOrder.end(),
                   [&](size_t a, size_t b) { return vecKeys[a] < vecKeys[b]; });
  struct RawEdge {
    int32_t nFrom;
    wchar_t ch;
    int32_t nTo;
  };
  std::vector<RawEdge> vecRaw;
  m_vecNodes.emplace_back();
  std::vector<int32_t> vecPath{0};  // the nodes of the previous key's path, root first
  const std::wstring* pPrevious = nullptr;
  for (size_t nIndex : vecOrder) {
    const std::wstring& strKey = vecKeys[nIndex];
    if (strKey.empty()) continue;
    size_t nCommon = 0;
    if (pPrevious) {
      const size_t nMax = std::min(pPrevious->size(), strKey.size());
      while (nCommon < nMax && (*pPrevious)[nCommon] == strKey[nCommon]) ++nCommon;
    }
    vecPath.resize(nCommon + 1);
    for (size_t k = nCommon; k < strKey.size(); ++k) {
      const int32_t nNew = static_cast<int32_t>(m_vecNodes.size());
      m_vecNodes.emplace_back();
      vecRaw.push_back(RawEdge{vecPath.back(), strKey[k], nNew});
      vecPath.push_back(nNew);
    }
    Node& end = m_vecNodes[vecPath.back()];
    if (end.nPattern < 0) end.nPattern = static_cast<int32_t>(nIndex);
    pPrevious = &strKey;
  }
  // Edges grouped by their node (a stable counting sort keeps each node's character order).
  std::vector<uint32_t> vecCount(m_vecNodes.size() + 1, 0);
  for (const RawEdge& e : vecRaw) ++vecCount[e.nFrom + 1];
  for (size_t i = 1; i < vecCount.size(); ++i) vecCount[i] += vecCount[i - 1];
  m_vecEdges.resize(vecRaw.size());
  for (size_t i = 0; i < m_vecNodes.size(); ++i) {
    m_vecNodes[i].nEdgeBegin = vecCount[i];
    m_vecNodes[i].nEdgeEnd = vecCount[i];
  }
  for (const RawEdge& e : vecRaw) {
    m_vecEdges[m_vecNodes[e.nFrom].nEdgeEnd++] = Edge{e.ch, e.nTo};
    if (e.nFrom == 0 && static_cast<uint32_t>(e.ch) < 128) m_rootAscii[e.ch] = e.nTo;
  }
  // Failure and output links, breadth first.
  std::deque<int32_t> queue;
  for (uint32_t k = m_vecNodes[0].nEdgeBegin; k < m_vecNodes[0].nEdgeEnd; ++k) {
    queue.push_back(m_vecEdges[k].nTo);
  }
  while (!queue.empty()) {
    const int32_t nNode = queue.front();
    queue.pop_front();
    for (uint32_t k = m_vecNodes[nNode].nEdgeBegin; k < m_vecNodes[nNode].nEdgeEnd; ++k) {
      const wchar_t ch = m_vecEdges[k].ch;
      const int32_t nChild = m_vecEdges[k].nTo;
      int32_t nFail = m_vecNodes[nNode].nFail;
      int32_t nNext = Child(nFail, ch);
      while (nNext < 0 && nFail != 0) {
        nFail = m_vecNodes[nFail].nFail;
        nNext = Child(nFail, ch);
      }
      const int32_t nTarget = nNext >= 0 ? nNext : 0;
      m_vecNodes[nChild].nFail = nTarget;
      m_vecNodes[nChild].nOutput =
          m_vecNodes[nTarget].nPattern >= 0 ? nTarget : m_vecNodes[nTarget].nOutput;
      queue.push_back(nChild);
    }
  }
}

int32_t CNameMatcher::Child(int32_t nNode, wchar_t ch) const {
  if (nNode == 0 && static_cast<uint32_t>(ch) < 128) return m_rootAscii[ch];
  const Node& node = m_vecNodes[nNode];
  const Edge* pBegin = m_vecEdges.data() + node.nEdgeBegin;
  const Edge* pEnd = m_vecEdges.data() + node.nEdgeEnd;
  const Edge* p =
      std::lower_bound(pBegin, pEnd, ch, [](const Edge& e, wchar_t c) { return e.ch < c; });
  return (p != pEnd && p->ch == ch) ? p->nTo : -1;
}

bool CNameMatcher::IsFree(const std::wstring& strKey, size_t nBegin, size_t nEnd,
                          size_t nPattern) const {
  auto glued = [](wchar_t neighbour, uint8_t edge) {
    if (edge == kOther) return false;
    const uint8_t kind = KindOf(neighbour);
    return kind == kLetter || (kind == kDigit && edge == kDigit);
  };
  if (nBegin > 0 && glued(strKey[nBegin - 1], m_vecEdgeKinds[2 * nPattern])) return false;
  if (nEnd < strKey.size() && glued(strKey[nEnd], m_vecEdgeKinds[2 * nPattern + 1])) return false;
  return true;
}

void CNameMatcher::FindAll(const std::wstring& strKey, std::vector<Found>& vecOut) const {
  if (m_vecNodes.size() <= 1) return;
  int32_t nState = 0;
  for (size_t i = 0; i < strKey.size(); ++i) {
    const wchar_t ch = strKey[i];
    int32_t nNext = Child(nState, ch);
    while (nNext < 0 && nState != 0) {
      nState = m_vecNodes[nState].nFail;
      nNext = Child(nState, ch);
    }
    nState = nNext >= 0 ? nNext : 0;
    // The names ending here, longest first along the output chain.
    int32_t nEnds = m_vecNodes[nState].nPattern >= 0 ? nState : m_vecNodes[nState].nOutput;
    for (int nTries = 0; nEnds >= 0 && nTries < kMaxTriesPerEnd; ++nTries) {
      const size_t nPattern = static_cast<size_t>(m_vecNodes[nEnds].nPattern);
      const size_t nEnd = i + 1;
      const size_t nBegin = nEnd - m_vecPatternLen[nPattern];
      if (IsFree(strKey, nBegin, nEnd, nPattern)) {
        vecOut.push_back(Found{nBegin, nEnd, nPattern});
        break;
      }
      nEnds = m_vecNodes[nEnds].nOutput;
    }
  }
}

void CNameMatcher::SelectLeftmostLongest(std::vector<Found>& vecFound) {
  std::sort(vecFound.begin(), vecFound.end(), [](const Found& a, const Found& b) {
    return a.nBegin != b.nBegin ? a.nBegin < b.nBegin : a.nEnd > b.nEnd;
  });
  size_t nKept = 0;
  size_t nCovered = 0;  // key characters before this are taken by a kept name
  for (const Found& found : vecFound) {
    if (found.nBegin < nCovered) continue;
    vecFound[nKept++] = found;
    nCovered = found.nEnd;
  }
  vecFound.resize(nKept);
}
