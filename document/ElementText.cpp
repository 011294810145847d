// JSON text of document values: RapidJSON's reader drives a builder that makes the values
// directly (no intermediate document); the writer is our own and fixes the exact text.
#include "document/ElementText.h"

#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "document/ElementFormat.h"
#include "document/ElementValue.h"

namespace {

// Bytes (UTF-8 on the platform) up to the first zero byte as code points. Pure ASCII, the
// usual case, is widened directly; anything else goes through the local 8-bit decoding so
// that invalid bytes are replaced exactly as everywhere else in the service.
void DecodeCut(const char* pData, size_t nLen, std::wstring& strOut) {
  wchar_t chBuffer[128];
  wchar_t* pOut = nLen <= 128 ? chBuffer : nullptr;
  if (!pOut) strOut.resize(nLen);  // long text: widen in place
  wchar_t* pTarget = pOut ? pOut : &strOut[0];
  for (size_t i = 0; i < nLen; ++i) {
    const unsigned char ch = static_cast<unsigned char>(pData[i]);
    if (ch == 0) {
      nLen = i;
      break;
    }
    if (ch >= 0x80) {
      const void* pZero = std::memchr(pData, 0, nLen);
      if (pZero) nLen = static_cast<size_t>(static_cast<const char*>(pZero) - pData);
      strOut = WideText::FromLocal8Bit(pData, nLen).str();
      const size_t nCut = strOut.find(L'\0');
      if (nCut != std::wstring::npos) strOut.resize(nCut);
      return;
    }
    pTarget[i] = static_cast<wchar_t>(ch);
  }
  if (pOut)
    strOut.assign(pOut, nLen);
  else
    strOut.resize(nLen);
}

void AppendEscaped(std::wstring& strOut, const wchar_t* pText, size_t nLen) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  for (size_t i = 0; i < nLen; ++i) {
    const wchar_t ch = pText[i];
    switch (ch) {
      case L'\t':
        strOut += L"\\t";
        break;
      case L'\n':
        strOut += L"\\n";
        break;
      case L'\r':
        strOut += L"\\r";
        break;
      case L'"':
        strOut += L"\\\"";
        break;
      case L'\\':
        strOut += L"\\\\";
        break;
      default:
        if (ch >= 1 && ch < 32) {
          strOut += L"\\u00";
          strOut += kHex[(ch >> 4) & 0xF];
          strOut += kHex[ch & 0xF];
        } else {
          strOut += ch;  // '/', 127, non-ASCII and 0 itself are written unchanged
        }
        break;
    }
  }
}

void AppendEscaped(std::wstring& strOut, const std::wstring& strText) {
  AppendEscaped(strOut, strText.data(), strText.size());
}

}  // namespace

// SAX handler: RapidJSON calls it in document order. The children of open containers wait
// on two scratch stacks and move into their container, allocated once at its exact size,
// when it closes; members are ordered then. Everything made so far is owned by m_pRoot or a
// scratch stack, so a failed parse frees it all with the builder.
class ElementBuilder {
 public:
  struct OpenContainer {
    ElementValue* pValue;  // owned by its parent's scratch entry or by m_pRoot
    size_t nFirst;         // its first child on the matching scratch stack
  };
  // Scratch stacks kept per thread between parses: a telemetry message then costs no
  // allocation for them. Always empty between parses.
  struct Scratch {
    std::vector<OpenContainer> vecOpen;            // innermost last
    std::vector<ElementValue::Member> vecMembers;  // members of open objects, in order
    std::vector<ElementPtr> vecElements;           // elements of open arrays, in order
    std::vector<uint32_t> vecOrder;                // sort positions
    std::wstring strKey;                           // member name being read, '*' removed
  };

  ElementBuilder()
      : m_scratch(ThreadScratch()),
        m_vecOpen(m_scratch.vecOpen),
        m_vecMembers(m_scratch.vecMembers),
        m_vecElements(m_scratch.vecElements),
        m_vecOrder(m_scratch.vecOrder),
        m_strKey(m_scratch.strKey) {}
  ~ElementBuilder() {
    // After a failed parse the stacks still hold values: free them now, and give back
    // memory a very large text made the stacks take.
    m_vecOpen.clear();
    m_vecMembers.clear();
    m_vecElements.clear();
    constexpr size_t kKeep = 4096;
    if (m_vecMembers.capacity() > kKeep) ElementValue::MemberList().swap(m_vecMembers);
    if (m_vecElements.capacity() > kKeep) std::vector<ElementPtr>().swap(m_vecElements);
    if (m_vecOrder.capacity() > kKeep) std::vector<uint32_t>().swap(m_vecOrder);
    if (m_strKey.capacity() > kKeep) std::wstring().swap(m_strKey);
  }
  ElementBuilder(const ElementBuilder&) = delete;
  ElementBuilder& operator=(const ElementBuilder&) = delete;

  bool Null() {
    // A null member becomes an empty String; a null element or root stays Null.
    ElementValue* p = New(InObject() ? ElementKind::String : ElementKind::Null);
    return p && Attach(p);
  }
  bool Bool(bool b) {
    ElementValue* p = New(ElementKind::Bool);
    if (!p) return false;
    p->m_payload.n = b ? 1 : 0;
    return Attach(p);
  }
  // RapidJSON reports integers by the narrowest of int, unsigned, int64, uint64 that holds
  // them; all become an Integer holding the same 64 bits (a uint64 above the int64 range
  // reads back negative). Fractions, exponents and larger numbers come as Double.
  bool Int(int n) { return Integer(n); }
  bool Uint(unsigned n) { return Integer(n); }
  bool Int64(int64_t n) { return Integer(n); }
  bool Uint64(uint64_t n) { return Integer(static_cast<int64_t>(n)); }
  bool Double(double d) {
    // A finite-looking text can still overflow the real range ("9e299" with a long
    // significand); its "inf" would be written as text no reader takes back, so such a
    // number is refused like the ones RapidJSON itself finds too big.
    if (!std::isfinite(d)) return false;
    ElementValue* p = New(ElementKind::Real);
    if (!p) return false;
    p->m_payload.d = d;
    return Attach(p);
  }
  // Numbers arrive as their text (RapidJSON has checked the grammar) and are converted here:
  // RapidJSON 1.1's own full-precision path misreads some tiny and zero reals, and its
  // default path rounds long reals so that the writer's digits don't read back to the same
  // value. The ladder is RapidJSON's: an integer text that fits int64 (negative) or uint64
  // becomes an Integer, everything else a correctly rounded Real.
  bool RawNumber(const char* pText, rapidjson::SizeType nLen, bool) {
    char chBuffer[64];
    std::string strLong;
    const char* szNumber = chBuffer;
    if (nLen < sizeof(chBuffer)) {
      std::memcpy(chBuffer, pText, nLen);
      chBuffer[nLen] = '\0';
    } else {
      strLong.assign(pText, nLen);
      szNumber = strLong.c_str();
    }
    if (std::strpbrk(szNumber, ".eE") == nullptr) {
      char* pEnd = nullptr;
      errno = 0;
      if (szNumber[0] == '-') {
        const long long n = std::strtoll(szNumber, &pEnd, 10);
        if (errno == 0 && *pEnd == '\0') return Integer(static_cast<int64_t>(n));
      } else {
        const unsigned long long n = std::strtoull(szNumber, &pEnd, 10);
        if (errno == 0 && *pEnd == '\0') return Integer(static_cast<int64_t>(n));
      }
    }
    return Double(ParseClassicReal(szNumber));
  }
  bool String(const char* pText, rapidjson::SizeType nLen, bool) {
    ElementValue* p = New(ElementKind::String);
    if (!p) return false;
    DecodeCut(pText, nLen, p->m_payload.text);
    return Attach(p);
  }
  bool Key(const char* pText, rapidjson::SizeType nLen, bool) {
    DecodeCut(pText, nLen, m_strKey);
    m_blnKeyReadOnly = !m_strKey.empty() && m_strKey[0] == L'*';
    if (m_blnKeyReadOnly) m_strKey.erase(0, 1);
    return true;
  }
  bool StartObject() { return Open(ElementKind::Object); }
  bool EndObject(rapidjson::SizeType) {
    const OpenContainer open = m_vecOpen.back();
    m_vecOpen.pop_back();
    ElementValue::MemberList& list = *open.pValue->m_payload.pObject;
    const size_t nCount = m_vecMembers.size() - open.nFirst;
    list.reserve(nCount);
    const ElementValue::Member* pFirst = m_vecMembers.data() + open.nFirst;
    bool blnOrdered = true;
    for (size_t i = 1; i < nCount && blnOrdered; ++i)
      blnOrdered = ElementValue::KeyLess(pFirst[i - 1].first, pFirst[i].first);
    if (blnOrdered) {
      for (size_t i = open.nFirst; i < m_vecMembers.size(); ++i)
        list.push_back(std::move(m_vecMembers[i]));
    } else {
      // Sort positions, not members: each member then moves exactly once.
      m_vecOrder.resize(nCount);
      for (size_t i = 0; i < nCount; ++i) m_vecOrder[i] = static_cast<uint32_t>(i);
      std::stable_sort(m_vecOrder.begin(), m_vecOrder.end(), [pFirst](uint32_t a, uint32_t b) {
        return ElementValue::KeyLess(pFirst[a].first, pFirst[b].first);
      });
      for (uint32_t i : m_vecOrder) list.push_back(std::move(m_vecMembers[open.nFirst + i]));
      ElementValue::DropDuplicateKeys(list);
    }
    m_vecMembers.resize(open.nFirst);
    return true;
  }
  bool StartArray() { return Open(ElementKind::Array); }
  bool EndArray(rapidjson::SizeType) {
    const OpenContainer open = m_vecOpen.back();
    m_vecOpen.pop_back();
    ElementValue::ElementList& list = *open.pValue->m_payload.pArray;
    list.reserve(m_vecElements.size() - open.nFirst);
    for (size_t i = open.nFirst; i < m_vecElements.size(); ++i)
      list.push_back(std::move(m_vecElements[i]));
    m_vecElements.resize(open.nFirst);
    return true;
  }

  ElementPtr TakeRoot() { return std::move(m_pRoot); }
  // Why the handler stopped the parse, when it did; kInvalid otherwise.
  ElementTextStatus StopReason() const { return m_eStop; }

 private:
  static Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  bool InObject() const {
    return !m_vecOpen.empty() &&
           m_vecOpen.back().pValue->Kind() == static_cast<uint32_t>(ElementKind::Object);
  }
  // A new value; a member named "*key" is made read-only (containers too: their children
  // are moved in directly here, not through Put, so the flag does not hinder filling).
  // Null only after the value bound stopped the parse (the caller then returns false).
  ElementValue* New(ElementKind eKind) {
    if (++m_nValues > kMaxElementValues) {
      m_eStop = ElementTextStatus::kTooManyValues;
      return nullptr;
    }
    uint32_t nFlags = static_cast<uint32_t>(eKind);
    if (m_blnKeyReadOnly && InObject()) nFlags |= ElementFlags::ReadOnly;
    return new ElementValue(nFlags);
  }
  bool Integer(int64_t n) {
    ElementValue* p = New(ElementKind::Integer);
    if (!p) return false;
    p->m_payload.n = n;
    return Attach(p);
  }
  bool Open(ElementKind eKind) {
    // Refusing deeper text bounds the scratch stacks and every later walk of the tree.
    if (m_vecOpen.size() >= static_cast<size_t>(kMaxElementDepth)) {
      m_eStop = ElementTextStatus::kTooDeep;
      return false;
    }
    ElementValue* p = New(eKind);
    if (!p) return false;
    Attach(p);
    m_vecOpen.push_back(
        {p, eKind == ElementKind::Object ? m_vecMembers.size() : m_vecElements.size()});
    return true;
  }
  // Hands the new value's one reference to the scratch stack of its container (or the root).
  bool Attach(ElementValue* p) {
    ElementPtr pNew = ElementPtr::Adopt(p);
    if (m_vecOpen.empty()) {
      m_pRoot = std::move(pNew);
    } else if (m_vecOpen.back().pValue->Kind() == static_cast<uint32_t>(ElementKind::Object)) {
      m_vecMembers.emplace_back(ElementKey(m_strKey), std::move(pNew));
    } else {
      m_vecElements.push_back(std::move(pNew));
    }
    return true;
  }

  Scratch& m_scratch;
  std::vector<OpenContainer>& m_vecOpen;
  ElementValue::MemberList& m_vecMembers;
  std::vector<ElementPtr>& m_vecElements;
  std::vector<uint32_t>& m_vecOrder;
  std::wstring& m_strKey;
  ElementPtr m_pRoot;
  size_t m_nValues = 0;  // values made so far, the refused one included
  ElementTextStatus m_eStop = ElementTextStatus::kInvalid;
  bool m_blnKeyReadOnly = false;
};

namespace {

// szText is zero-terminated; RapidJSON reads it up to that zero with its default grammar.
// Its iterative parser accepts exactly what the default recursive one accepts, but uses the
// same small stack however deep the text nests. Numbers come as text (see RawNumber): that
// changes no validity decision, and a real read back from the writer's digits is the very
// value that was written, so a stored text that is parsed and written again does not drift.
ElementPtr ParseTerminated(const char* szText, ElementTextStatus* pStatus) {
  // The reader's own stack (string unescaping) starts in a local buffer.
  char chBuffer[1024];
  rapidjson::MemoryPoolAllocator<> allocator(chBuffer, sizeof(chBuffer), 65536);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>
      reader(&allocator, 256);
  rapidjson::StringStream stream(szText);
  ElementBuilder builder;
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(
          stream, builder);
  if (result.IsError()) {
    // Only a stop the handler asked for is one of the bounds; any other error is grammar.
    if (pStatus) {
      *pStatus = result.Code() == rapidjson::kParseErrorTermination ? builder.StopReason()
                                                                    : ElementTextStatus::kInvalid;
    }
    return ElementPtr();
  }
  if (pStatus) *pStatus = ElementTextStatus::kParsed;
  return builder.TakeRoot();
}

constexpr size_t kLocalText = 2048;  // texts up to this many bytes are staged on the stack

}  // namespace

// The words below name the bounds' values.
static_assert(kMaxElementDepth == 512 && kMaxElementValues == 65536, "update the words");

const char* DescribeElementTextStatus(ElementTextStatus eStatus) {
  switch (eStatus) {
    case ElementTextStatus::kParsed:
      return "parsed";
    case ElementTextStatus::kInvalid:
      return "not valid JSON";
    case ElementTextStatus::kTooDeep:
      return "nested deeper than 512 levels";
    case ElementTextStatus::kTooManyValues:
      return "more than 65536 values";
  }
  return "not valid JSON";
}

ElementPtr ParseElementUtf8(const char* pData, size_t nLen, ElementTextStatus* pStatus) {
  if (!pData) {
    if (pStatus) *pStatus = ElementTextStatus::kInvalid;
    return ElementPtr();
  }
  // The text ends at its first zero byte; the reader wants that zero after it.
  const void* pZero = std::memchr(pData, 0, nLen);
  if (pZero) return ParseTerminated(pData, pStatus);
  char chLocal[kLocalText + 1];
  std::string strLong;
  char* pCopy = chLocal;
  if (nLen > kLocalText) {
    strLong.resize(nLen);
    pCopy = &strLong[0];
  }
  std::memcpy(pCopy, pData, nLen);
  pCopy[nLen] = '\0';
  return ParseTerminated(pCopy, pStatus);
}

ElementPtr ParseElementText(const WideText& strText, ElementTextStatus* pStatus) {
  const std::wstring& str = strText.str();
  const size_t nZero = str.find(L'\0');
  const size_t nLen = nZero == std::wstring::npos ? str.size() : nZero;
  // ASCII text, the usual case, narrows directly (on the stack when it is short).
  char chLocal[kLocalText + 1];
  std::string strLong;
  char* pBytes = chLocal;
  if (nLen > kLocalText) {
    strLong.resize(nLen);
    pBytes = &strLong[0];
  }
  for (size_t i = 0; i < nLen; ++i) {
    const uint32_t ch = static_cast<uint32_t>(str[i]);
    if (ch >= 0x80) {
      // Non-ASCII: the service's local 8-bit encoding decides the bytes (zero-terminated).
      WideText strCopy(str.substr(0, nLen));
      return ParseTerminated(strCopy.ToLocal8Bit(), pStatus);
    }
    pBytes[i] = static_cast<char>(ch);
  }
  pBytes[nLen] = '\0';
  return ParseTerminated(pBytes, pStatus);
}

// Writes a tree with an explicit stack: no recursion however deep a tree built by code is.
class ElementWriter {
 public:
  explicit ElementWriter(std::wstring& strOut) : m_strOut(strOut) {}

  void Write(const ElementPtr& pRoot) {
    WriteValue(pRoot);
    WideText strName;
    while (!m_vecOpen.empty()) {
      Frame& frame = m_vecOpen.back();
      const IElementValueBase* pContainer = frame.pValue.get();
      const int nIndex = frame.nNext++;
      ElementPtr pChild;
      if (frame.blnObject) {
        const ElementValue* pOurs = Ours(pContainer);
        if (pOurs && static_cast<size_t>(nIndex) < pOurs->m_payload.pObject->size()) {
          const ElementValue::Member& member =
              (*pOurs->m_payload.pObject)[static_cast<size_t>(nIndex)];
          OpenMember(nIndex, member.first.data(), member.first.size(), *member.second);
          WriteChild(member.second.get());
          continue;
        }
        if (!pOurs && nIndex < pContainer->GetMemberCount())
          pChild = pContainer->GetMemberAt(nIndex, strName);
        if (!pChild) {
          m_strOut += L'}';
          m_vecOpen.pop_back();
          continue;
        }
        OpenMember(nIndex, strName.c_str(), strName.size(), *pChild);
      } else {
        const ElementValue* pOurs = Ours(pContainer);
        if (pOurs && pOurs->Kind() == static_cast<uint32_t>(ElementKind::Array) &&
            static_cast<size_t>(nIndex) < pOurs->m_payload.pArray->size()) {
          if (nIndex) m_strOut += L',';
          WriteChild((*pOurs->m_payload.pArray)[static_cast<size_t>(nIndex)].get());
          continue;
        }
        if (!pOurs && nIndex < pContainer->GetCount()) pChild = pContainer->GetAt(nIndex);
        if (!pChild) {
          m_strOut += L']';
          m_vecOpen.pop_back();
          continue;
        }
        if (nIndex) m_strOut += L',';
      }
      WriteValue(pChild);  // frame may move now; not used again in this round
    }
  }

 private:
  struct Frame {
    ElementPtr pValue;  // held: another implementation may hand out temporary children
    int nNext;
    bool blnObject;
  };

  static const ElementValue* Ours(const IElementValueBase* p) {
    return typeid(*p) == typeid(ElementValue) ? static_cast<const ElementValue*>(p) : nullptr;
  }

  void OpenMember(int nIndex, const wchar_t* pKey, size_t nKeyLen, const IElementValueBase& child) {
    if (nIndex) m_strOut += L',';
    m_strOut += L'"';
    if (child.IsReadOnly()) m_strOut += L'*';
    AppendEscaped(m_strOut, pKey, nKeyLen);
    m_strOut += L"\":";
  }

  // A child our container keeps alive for the whole write.
  void WriteChild(IElementValueBase* pChild) {
    const ElementValue* pOurs = Ours(pChild);
    if (pOurs) {
      switch (static_cast<ElementKind>(pOurs->Kind())) {
        case ElementKind::String:
          m_strOut += L'"';
          AppendEscaped(m_strOut, pOurs->m_payload.text);
          m_strOut += L'"';
          return;
        case ElementKind::Integer:
          AppendInt32Text(m_strOut, pOurs->m_payload.n);
          return;
        case ElementKind::Real:
          AppendRealText(m_strOut, pOurs->m_payload.d);
          return;
        case ElementKind::Bool:
          m_strOut += pOurs->m_payload.n ? L"true" : L"false";
          return;
        default:
          break;
      }
    }
    WriteValue(ElementPtr(pChild));
  }

  void WriteValue(const ElementPtr& pValue) {
    const uint32_t nKind = pValue->GetFlags() & ElementFlags::KindMask;
    if (nKind & 0xFC) {
      const ElementKind eKind = static_cast<ElementKind>(nKind);
      if (eKind == ElementKind::Bool || eKind == ElementKind::Integer ||
          eKind == ElementKind::Real) {
        m_strOut += pValue->AsText().str();
      } else {
        m_strOut += L'"';
        AppendEscaped(m_strOut, pValue->AsText().str());
        m_strOut += L'"';
      }
      return;
    }
    const bool blnObject = nKind == static_cast<uint32_t>(ElementKind::Object);
    m_strOut += blnObject ? L'{' : L'[';  // Array, and a Null, which has no elements: []
    m_vecOpen.push_back({pValue, 0, blnObject});
  }

  std::wstring& m_strOut;
  std::vector<Frame> m_vecOpen;  // open containers, innermost last
};

WideText ElementToText(const ElementPtr& pValue) {
  std::wstring strOut;
  if (!pValue) return WideText();
  strOut.reserve(256);
  ElementWriter writer(strOut);
  writer.Write(pValue);
  return WideText(std::move(strOut));
}

WideText EscapeElementText(const WideText& strText) {
  std::wstring strOut;
  strOut.reserve(strText.size() + 8);
  AppendEscaped(strOut, strText.str());
  return WideText(std::move(strOut));
}
