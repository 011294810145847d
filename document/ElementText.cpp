// JSON text of document values: RapidJSON's reader drives a builder that makes the values
// directly (no intermediate document); the writer is our own and fixes the exact text.
#include "document/ElementText.h"

#include <cstring>
#include <typeinfo>
#include <vector>

#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "document/ElementFormat.h"
#include "document/ElementValue.h"

namespace {

// Bytes (UTF-8 on the platform) up to the first zero byte as code points. Pure ASCII, the
// usual case, is widened directly; anything else goes through the local 8-bit decoding so
// that invalid bytes are replaced exactly as everywhere else in the service.
void DecodeCut(const char* pData, size_t nLen, std::wstring& strOut) {
  const void* pZero = std::memchr(pData, 0, nLen);
  if (pZero) nLen = static_cast<size_t>(static_cast<const char*>(pZero) - pData);
  strOut.resize(nLen);
  for (size_t i = 0; i < nLen; ++i) {
    const unsigned char ch = static_cast<unsigned char>(pData[i]);
    if (ch >= 0x80) {
      strOut = WideText::FromLocal8Bit(pData, nLen).str();
      const size_t nCut = strOut.find(L'\0');
      if (nCut != std::wstring::npos) strOut.resize(nCut);
      return;
    }
    strOut[i] = static_cast<wchar_t>(ch);
  }
}

void AppendEscaped(std::wstring& strOut, const std::wstring& strText) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  for (const wchar_t ch : strText) {
    switch (ch) {
      case L'\t': strOut += L"\\t"; break;
      case L'\n': strOut += L"\\n"; break;
      case L'\r': strOut += L"\\r"; break;
      case L'"': strOut += L"\\\""; break;
      case L'\\': strOut += L"\\\\"; break;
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

}  // namespace

// SAX handler: RapidJSON calls it in document order. Open containers are owned by their
// parents (the root by m_pRoot), so a failed parse frees everything with the root.
class ElementBuilder {
 public:
  ElementBuilder() { m_vecOpen.reserve(16); }

  bool Null() {
    // A null member becomes an empty String; a null element or root stays Null.
    if (InObject()) return Attach(New(ElementKind::String));
    return Attach(New(ElementKind::Null));
  }
  bool Bool(bool b) {
    ElementValue* p = New(ElementKind::Bool);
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
    ElementValue* p = New(ElementKind::Real);
    p->m_payload.d = d;
    return Attach(p);
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not requested
  bool String(const char* pText, rapidjson::SizeType nLen, bool) {
    ElementValue* p = New(ElementKind::String);
    DecodeCut(pText, nLen, *p->m_payload.pText);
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
    ElementValue::SortMembers(*m_vecOpen.back()->m_payload.pObject);
    m_vecOpen.pop_back();
    return true;
  }
  bool StartArray() { return Open(ElementKind::Array); }
  bool EndArray(rapidjson::SizeType) {
    m_vecOpen.pop_back();
    return true;
  }

  ElementPtr TakeRoot() { return std::move(m_pRoot); }

 private:
  bool InObject() const {
    return !m_vecOpen.empty() && m_vecOpen.back()->Kind() == static_cast<uint32_t>(ElementKind::Object);
  }
  // A new value; a member named "*key" is made read-only (containers too: their own
  // members are added directly here, not through Put, so the flag does not hinder filling).
  ElementValue* New(ElementKind eKind) {
    uint32_t nFlags = static_cast<uint32_t>(eKind);
    if (InObject() && m_blnKeyReadOnly) nFlags |= ElementFlags::ReadOnly;
    return new ElementValue(nFlags);
  }
  bool Integer(int64_t n) {
    ElementValue* p = New(ElementKind::Integer);
    p->m_payload.n = n;
    return Attach(p);
  }
  bool Open(ElementKind eKind) {
    // The depth bound keeps RapidJSON's recursive descent, and everything else, shallow.
    if (m_vecOpen.size() >= static_cast<size_t>(kMaxElementDepth)) return false;
    ElementValue* p = New(eKind);
    Attach(p);
    m_vecOpen.push_back(p);
    return true;
  }
  // Hands the new value's one reference to its container (or the root).
  bool Attach(ElementValue* p) {
    ElementPtr pNew = ElementPtr::Adopt(p);
    if (m_vecOpen.empty()) {
      m_pRoot = std::move(pNew);
      return true;
    }
    ElementValue* pParent = m_vecOpen.back();
    if (pParent->Kind() == static_cast<uint32_t>(ElementKind::Object)) {
      // Document order for now; EndObject sorts and settles duplicate keys.
      pParent->m_payload.pObject->emplace_back(m_strKey, std::move(pNew));
    } else {
      pParent->m_payload.pArray->push_back(std::move(pNew));
    }
    return true;
  }

  ElementPtr m_pRoot;
  std::vector<ElementValue*> m_vecOpen;  // open containers, innermost last; not owning
  std::wstring m_strKey;                 // name of the member being read, '*' removed
  bool m_blnKeyReadOnly = false;
};

ElementPtr ParseElementUtf8(const char* pData, size_t nLen) {
  if (!pData) return ElementPtr();
  const void* pZero = std::memchr(pData, 0, nLen);
  std::string strCopy;
  if (!pZero) {
    // RapidJSON's string stream reads to a zero byte.
    strCopy.assign(pData, nLen);
    pData = strCopy.c_str();
  }
  // The reader's own stack (string unescaping) starts in a local buffer.
  char chBuffer[1024];
  rapidjson::MemoryPoolAllocator<> allocator(chBuffer, sizeof(chBuffer), 65536);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>
      reader(&allocator, 256);
  rapidjson::StringStream stream(pData);
  ElementBuilder builder;
  const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, builder);
  if (result.IsError()) return ElementPtr();
  return builder.TakeRoot();
}

ElementPtr ParseElementText(const WideText& strText) {
  const std::wstring& str = strText.str();
  const size_t nZero = str.find(L'\0');
  const size_t nLen = nZero == std::wstring::npos ? str.size() : nZero;
  std::string strBytes;
  strBytes.resize(nLen);
  for (size_t i = 0; i < nLen; ++i) {
    const uint32_t ch = static_cast<uint32_t>(str[i]);
    if (ch >= 0x80) {
      // Non-ASCII: the service's local 8-bit encoding decides the bytes.
      WideText strCopy(str.substr(0, nLen));
      strBytes = strCopy.ToLocal8Bit();
      break;
    }
    strBytes[i] = static_cast<char>(ch);
  }
  return ParseElementUtf8(strBytes.c_str(), strBytes.size());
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
          const ElementValue::Member& member = (*pOurs->m_payload.pObject)[static_cast<size_t>(nIndex)];
          OpenMember(nIndex, member.first, *member.second);
          WriteChild(member.second.get());
          continue;
        }
        if (!pOurs && nIndex < pContainer->GetMemberCount()) pChild = pContainer->GetMemberAt(nIndex, strName);
        if (!pChild) {
          m_strOut += L'}';
          m_vecOpen.pop_back();
          continue;
        }
        OpenMember(nIndex, strName.str(), *pChild);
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

  void OpenMember(int nIndex, const std::wstring& strKey, const IElementValueBase& child) {
    if (nIndex) m_strOut += L',';
    m_strOut += L'"';
    if (child.IsReadOnly()) m_strOut += L'*';
    AppendEscaped(m_strOut, strKey);
    m_strOut += L"\":";
  }

  // A child our container keeps alive for the whole write.
  void WriteChild(IElementValueBase* pChild) {
    const ElementValue* pOurs = Ours(pChild);
    if (pOurs) {
      switch (static_cast<ElementKind>(pOurs->Kind())) {
        case ElementKind::String:
          m_strOut += L'"';
          AppendEscaped(m_strOut, *pOurs->m_payload.pText);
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
      if (eKind == ElementKind::Bool || eKind == ElementKind::Integer || eKind == ElementKind::Real) {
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
