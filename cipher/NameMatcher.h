#pragma once
// Names found in a text whatever their spelling, in one pass whatever their number. A text
// and the names are compared through one matching key: NFKC, full case folding, then the
// compatibility decomposition without its nonspacing marks and without format characters,
// and the dotless i as i. So decomposed accents, a non-breaking space, full-width letters,
// Turkish, Vietnamese and Greek capitals (with or without their accents) all give the key of
// the name as the user spells it. One Aho-Corasick automaton over all the names' keys then
// walks the text's key once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The key of a text and, for each key character, the index in the text where its source
// segment (one character with the combining marks that follow it) starts. A segment gives
// zero or more key characters; all of them carry its start.
struct MatchKey {
  std::wstring strKey;
  std::vector<uint32_t> vecFrom;
};
MatchKey MakeMatchKey(const std::wstring& strText);
std::wstring MatchKeyOf(const std::wstring& strText);

// A letter of a script that separates its words (Latin, Greek, Cyrillic and the like): a
// name next to one is part of a longer word. Ideographs and the scripts written without
// spaces are no such letters, so a name in them is found wherever it stands. Digits are
// none either: "lea2024" holds the name "lea".
bool IsBoundingLetter(wchar_t ch);

// Immutable once built: any thread may search it at the same time.
class CNameMatcher {
 public:
  // One name found: [nBegin, nEnd) in key characters, and its index in the constructor's
  // list.
  struct Found {
    size_t nBegin = 0;
    size_t nEnd = 0;
    size_t nPattern = 0;
  };
  // The most names one end position is tried against, longest first: bounds the work of a
  // text built against names that end in one another ("aaa", "aaaa", ...).
  static constexpr int kMaxTriesPerEnd = 64;

  // vecKeys: the names' keys (an empty key is never found). Equal keys: the first index.
  explicit CNameMatcher(const std::vector<std::wstring>& vecKeys);
  CNameMatcher(const CNameMatcher&) = delete;
  CNameMatcher& operator=(const CNameMatcher&) = delete;

  size_t PatternCount() const { return m_vecPatternLen.size(); }
  size_t NodeCount() const { return m_vecNodes.size(); }

  // Appends, for each end position in strKey where some name ends with neither edge glued
  // to the text around it, the longest such name. A name is glued when a bounding letter
  // touches its letter or digit edge, or a digit touches its digit edge. In order of
  // their end.
  void FindAll(const std::wstring& strKey, std::vector<Found>& vecOut) const;

  // Keeps from vecFound (any order, from one or more matchers) the leftmost, then
  // longest, names that do not overlap, ordered by position.
  static void SelectLeftmostLongest(std::vector<Found>& vecFound);

 private:
  struct Node {
    int32_t nFail = 0;      // longest proper suffix that is a trie node
    int32_t nOutput = -1;   // nearest node on the fail chain that ends a name; -1: none
    int32_t nPattern = -1;  // the name this node ends; -1: none
    uint32_t nEdgeBegin = 0;
    uint32_t nEdgeEnd = 0;  // the node's edges: m_vecEdges[begin, end), sorted by character
  };
  struct Edge {
    wchar_t ch;
    int32_t nTo;
  };
  int32_t Child(int32_t nNode, wchar_t ch) const;
  bool IsFree(const std::wstring& strKey, size_t nBegin, size_t nEnd, size_t nPattern) const;

  std::vector<Node> m_vecNodes;  // node 0 is the root
  std::vector<Edge> m_vecEdges;
  int32_t m_rootAscii[128];  // the root's edges by ASCII character; -1: none
  std::vector<uint32_t> m_vecPatternLen;
  std::vector<uint8_t> m_vecEdgeKinds;  // per name: first edge's kind, then last's (0, 1, 2)
};
