// The privacy filter's memory of names and tokens (see RedactionMemory.h).
#include "cipher/RedactionMemory.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/WideText.h"

wchar_t FoldChar(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  if (c >= 'A' && c <= 'Z') return static_cast<wchar_t>(c + 32);
  if (c < 0xC0) return ch;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<wchar_t>(c + 32);
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs a capital (even) with its small letter, apart from the
    // stretch 0x139-0x148 and 0x179-0x17E, where the capital is odd; dotted I and the
    // long s stay.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return ch;
    const bool blnOddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (blnOddCapitals ? (c % 2 == 1) : (c % 2 == 0)) return static_cast<wchar_t>(c + 1);
    return ch;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<wchar_t>(c + 32);  // Greek
  if (c >= 0x410 && c <= 0x42F) return static_cast<wchar_t>(c + 32);                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return static_cast<wchar_t>(c + 80);
  return ch;
}

std::wstring FoldCase(const std::wstring& strText) {
  std::wstring strOut(strText);
  for (wchar_t& ch : strOut) ch = FoldChar(ch);
  return strOut;
}

bool IsWordChar(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c < 0xC0) return false;
  if (c == 0xD7 || c == 0xF7) return false;  // multiplication and division signs
  return c <= 0x24F || (c >= 0x370 && c <= 0x3FF) || (c >= 0x400 && c <= 0x52F);
}

void CRedactionMemory::NoteUserValue(const std::wstring& strValue) {
  if (strValue.empty() || strValue.size() > kMaxValueChars) return;
  Add(FoldCase(strValue), Kind::kUser);
  // The name part of an account or an address is the user's name as well.
  std::wstring strPart = strValue;
  const size_t nSep = strPart.find_last_of(L"\\/");
  if (nSep != std::wstring::npos) strPart.erase(0, nSep + 1);
  const size_t nAt = strPart.find(L'@');
  if (nAt != std::wstring::npos) strPart.erase(nAt);
  if (strPart != strValue && strPart.size() >= kMinSearchChars) {
    Add(FoldCase(strPart), Kind::kUser);
  }
}

void CRedactionMemory::NoteHomeFolder(const std::wstring& strPath) {
  std::wstring strFolder = strPath;
  while (strFolder.size() > 1 && (strFolder.back() == L'/' || strFolder.back() == L'\\')) {
    strFolder.pop_back();
  }
  // "/" alone, or a relative folder, would match far too much.
  if (strFolder.size() < kMinSearchChars || strFolder.size() > kMaxValueChars) return;
  if (strFolder[0] != L'/' && strFolder[0] != L'\\' &&
      !(strFolder.size() > 2 && strFolder[1] == L':')) {
    return;
  }
  Add(FoldCase(strFolder), Kind::kHome);
}

void CRedactionMemory::NoteHostName(const std::wstring& strName) {
  if (strName.empty() || strName.size() > kMaxValueChars) return;
  Add(FoldCase(strName), Kind::kHost);
}

void CRedactionMemory::NoteLocalUser() {
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* pFound = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &pFound) == 0 && pFound) {
    if (pw.pw_name) NoteUserValue(WideText::FromUtf8(pw.pw_name).str());
    if (pw.pw_dir) NoteHomeFolder(WideText::FromUtf8(pw.pw_dir).str());
  }
  for (const char* szName : {"USER", "LOGNAME"}) {
    if (const char* sz = std::getenv(szName)) NoteUserValue(WideText::FromUtf8(sz).str());
  }
  if (const char* sz = std::getenv("HOME")) NoteHomeFolder(WideText::FromUtf8(sz).str());
}

void CRedactionMemory::NoteMadeToken(const std::string& strToken) {
  CMutexLock lock(m_mutex);
  if (m_setMadeTokens.size() >= kMaxTokens) return;
  m_setMadeTokens.insert(WideText::FromUtf8(strToken).str());
}

bool CRedactionMemory::IsMadeToken(const std::wstring& strValue) const {
  CMutexLock lock(m_mutex);
  return m_setMadeTokens.count(strValue) != 0;
}

void CRedactionMemory::Add(std::wstring strFolded, Kind kind) {
  CMutexLock lock(m_mutex);
  if (m_setNames.size() >= kMaxNames) return;
  if (m_setNames.emplace(std::move(strFolded), kind).second) m_pSnapshot.reset();
}

std::shared_ptr<const CRedactionMemory::Snapshot> CRedactionMemory::GetSnapshot() const {
  CMutexLock lock(m_mutex);
  if (m_pSnapshot) return m_pSnapshot;
  auto pNew = std::make_shared<Snapshot>();
  for (const auto& entry : m_setNames) {
    if (entry.first.size() >= kMinSearchChars) {
      pNew->vecSearch.push_back(Name{entry.first, entry.second});
    } else if (entry.second == Kind::kUser) {
      pNew->setShortUsers.insert(entry.first);
    }
  }
  // Longest first: "corp\lea.moreau" is replaced whole before "lea.moreau" could match.
  std::stable_sort(
      pNew->vecSearch.begin(), pNew->vecSearch.end(),
      [](const Name& a, const Name& b) { return a.strFolded.size() > b.strFolded.size(); });
  for (size_t i = 0; i < pNew->vecSearch.size(); ++i) {
    pNew->mapByFirst[pNew->vecSearch[i].strFolded[0]].push_back(i);
  }
  m_pSnapshot = pNew;
  return m_pSnapshot;
}
