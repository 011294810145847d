// The privacy filter's memory of names and tokens (see RedactionMemory.h).
#include "cipher/RedactionMemory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "cipher/StoreValueCodec.h"
#include "foundation/AtomicFile.h"
#include "foundation/FileHandles.h"
#include "foundation/WideText.h"

namespace {

// The file's plain text: this line, then one record per name, oldest first:
// "<kind digit> <UTF-8 bytes>:<the name's UTF-8>\n". Lengths make any character safe.
constexpr char kFileHeader[] = "logsysd redaction names 1\n";

// A separator inside a full name: blanks (any Unicode space) and commas.
bool IsNamePartSeparator(wchar_t ch) {
  // These spaces are listed by hand so that they separate words whatever iswspace reports under
  // the current locale.
  return ch == L',' || ch == 0xA0 || ch == 0x2007 || ch == 0x202F || ch == 0x3000 ||
         iswspace(static_cast<wint_t>(ch));
}

// errno is read when this is called, so it must come before any other call that may change errno.
std::string ErrnoText(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

}  // namespace

// Per-code-point lowercasing for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals;
// any other code point is returned unchanged, so the length never changes.
wchar_t FoldChar(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  if (c >= 'A' && c <= 'Z') return static_cast<wchar_t>(c + 32);
  if (c < 0xC0) return ch;
  // Latin-1 capitals sit 32 below their small letters, e.g. 0xC9 goes to 0xE9; 0xD7 is the
  // multiplication sign and stays.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<wchar_t>(c + 32);
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs a capital (even) with its small letter, apart from the
    // stretch 0x139-0x148 and 0x179-0x17E, where the capital is odd; dotted I and the
    // long s stay.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return ch;
    const bool blnOddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // E.g. 0x100 (even, outside the stretches) gives 0x101, and 0x139 (odd, inside) gives 0x13A;
    // the small letters themselves fall through unchanged.
    if (blnOddCapitals ? (c % 2 == 1) : (c % 2 == 0)) return static_cast<wchar_t>(c + 1);
    return ch;
  }
  // E.g. 0x391 gives 0x3B1; 0x3A2 is excluded.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<wchar_t>(c + 32);  // Greek
  if (c >= 0x410 && c <= 0x42F) return static_cast<wchar_t>(c + 32);                // Cyrillic
  // The capitals 0x400-0x40F have their small letters 80 above, e.g. 0x401 gives 0x451.
  if (c >= 0x400 && c <= 0x40F) return static_cast<wchar_t>(c + 80);
  return ch;
}

// The stored form of a name: unlike the match key it keeps accents and composition, so two
// spellings can be separate entries yet share one key.
std::wstring FoldCase(const std::wstring& strText) {
  std::wstring strOut(strText);
  for (wchar_t& ch : strOut) ch = FoldChar(ch);
  return strOut;
}

// Letters and digits of ASCII, Latin-1 (bar the two operator signs), Latin Extended-A and -B up to
// 0x24F, Greek and Cyrillic up to 0x52F.
bool IsWordChar(wchar_t ch) {
  const uint32_t c = static_cast<uint32_t>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c < 0xC0) return false;
  if (c == 0xD7 || c == 0xF7) return false;  // multiplication and division signs
  return c <= 0x24F || (c >= 0x370 && c <= 0x3FF) || (c >= 0x400 && c <= 0x52F);
}

// Keys are pushed in vecNames' order, so a Found's nPattern from this matcher indexes vecNames
// directly.
CRedactionMemory::Bank::Bank(std::vector<Name> vecNamesIn)
    : vecNames(std::move(vecNamesIn)), matcher([this] {
        std::vector<std::wstring> vecKeys;
        vecKeys.reserve(vecNames.size());
        for (const Name& name : vecNames) vecKeys.push_back(MatchKeyOf(name.strFolded));
        return vecKeys;
      }()) {}

// kIoError, and any value outside the enum, fall through to "read error".
const char* CRedactionMemory::LoadResultText(LoadResult result) {
  switch (result) {
    case LoadResult::kLoaded:
      return "loaded";
    case LoadResult::kMissing:
      return "missing";
    case LoadResult::kNotRegular:
      return "not a regular file";
    case LoadResult::kCorrupt:
      return "corrupt";
    case LoadResult::kIoError:
      break;
  }
  return "read error";
}

// Stopping lets the saver thread write any change not yet on disk before it ends (see SaverLoop).
CRedactionMemory::~CRedactionMemory() { StopSaving(); }

void CRedactionMemory::NoteUserValue(const std::wstring& strValue) {
  NoteUserValue(strValue, false);
}

void CRedactionMemory::NoteUserValue(const std::wstring& strValue, bool blnPinned) {
  // Empty and over-long values are ignored, and none of their parts are noted.
  if (strValue.empty() || strValue.size() > kMaxValueChars) return;
  Add(FoldCase(strValue), Kind::kUser, blnPinned);
  // The name part of an account or an address is the user's name as well.
  std::wstring strPart = strValue;
  // E.g. "DOM\abc@host" gives "abc": the text after the last slash or backslash, then cut before
  // the first '@'.
  const size_t nSep = strPart.find_last_of(L"\\/");
  if (nSep != std::wstring::npos) strPart.erase(0, nSep + 1);
  const size_t nAt = strPart.find(L'@');
  if (nAt != std::wstring::npos) strPart.erase(nAt);
  // The length check is on the raw part, not on its match key.
  if (strPart != strValue && strPart.size() >= kMinSearchChars) {
    Add(FoldCase(strPart), Kind::kUser, blnPinned);
  }
  // A full name's words stand for the user on their own ("GivenName": "Lea", "Moreau,
  // Lea"); words too short to search are left out.
  size_t nBegin = 0;
  std::vector<std::wstring> vecWords;
  // The loop runs to i == size so that the last word is closed; "Xx, Yyy" gives "Xx" and "Yyy",
  // and the gap between comma and space gives no empty word.
  for (size_t i = 0; i <= strValue.size(); ++i) {
    if (i < strValue.size() && !IsNamePartSeparator(strValue[i])) continue;
    if (i > nBegin) vecWords.push_back(strValue.substr(nBegin, i - nBegin));
    nBegin = i + 1;
  }
  // A single word was already noted whole above.
  if (vecWords.size() < 2) return;
  for (const std::wstring& strWord : vecWords) {
    // Measured on the match key, which may be longer or shorter than the raw word.
    if (MatchKeyOf(strWord).size() >= kMinSearchChars) Add(FoldCase(strWord), Kind::kUser, blnPinned);
  }
}

void CRedactionMemory::NoteHomeFolder(const std::wstring& strPath) {
  std::wstring strFolder = strPath;
  // A lone "/" keeps its one character, so it still reaches the length check.
  while (strFolder.size() > 1 && (strFolder.back() == L'/' || strFolder.back() == L'\\')) {
    strFolder.pop_back();
  }
  // "/" alone, or a relative folder, would match far too much.
  if (strFolder.size() < kMinSearchChars || strFolder.size() > kMaxValueChars) return;
  // Only an absolute path passes: a leading slash or backslash, or a drive letter with more after
  // it; "C:\" is trimmed to "C:" and refused.
  if (strFolder[0] != L'/' && strFolder[0] != L'\\' &&
      !(strFolder.size() > 2 && strFolder[1] == L':')) {
    return;
  }
  Add(FoldCase(strFolder), Kind::kHome, true);
}

void CRedactionMemory::NoteHostName(const std::wstring& strName) {
  // No minimum length: a host name whose key is shorter than kMinSearchChars is kept but, not
  // being a user name, is never searched (see Add).
  if (strName.empty() || strName.size() > kMaxValueChars) return;
  Add(FoldCase(strName), Kind::kHost, true);
}

void CRedactionMemory::NoteLocalUser() {
  // If 16384 bytes are too small for the entry, getpwuid_r fails and only the environment below is
  // used.
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* pFound = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &pFound) == 0 && pFound) {
    if (pw.pw_name) NoteUserValue(WideText::FromUtf8(pw.pw_name).str(), true);
    if (pw.pw_dir) NoteHomeFolder(WideText::FromUtf8(pw.pw_dir).str());
  }
  // These may differ from the passwd entry; every form found is pinned.
  for (const char* szName : {"USER", "LOGNAME"}) {
    if (const char* sz = std::getenv(szName)) NoteUserValue(WideText::FromUtf8(sz).str(), true);
  }
  if (const char* sz = std::getenv("HOME")) NoteHomeFolder(WideText::FromUtf8(sz).str());
}

void CRedactionMemory::NoteMadeToken(const std::string& strToken) {
  CMutexLock lock(m_mutex);
  // At the bound new tokens are dropped; none already held is evicted.
  if (m_setMadeTokens.size() >= kMaxTokens) return;
  m_setMadeTokens.insert(WideText::FromUtf8(strToken).str());
}

bool CRedactionMemory::IsMadeToken(const std::wstring& strValue) const {
  CMutexLock lock(m_mutex);
  // Exact comparison: the value is neither folded nor keyed.
  return m_setMadeTokens.count(strValue) != 0;
}

void CRedactionMemory::Add(std::wstring strFolded, Kind kind, bool blnPinned) {
  // The key is made before the lock: noting runs on the event loop.
  std::wstring strKey = MatchKeyOf(strFolded);
  // A value whose key is empty, such as marks or format characters alone, is not stored.
  if (strKey.empty()) return;
  CMutexLock lock(m_mutex);
  // The same folded text under two kinds gives two entries.
  NameKey name(std::move(strFolded), kind);
  auto it = m_mapNames.find(name);
  if (it != m_mapNames.end()) {
    Entry& entry = it->second;
    // A pinned entry is never in m_mapRecency, so it cannot be evicted or reordered.
    if (entry.blnPinned) return;
    if (blnPinned) {
      // The local user's own name is never dropped, whoever named it first.
      m_mapRecency.erase(entry.nSeq);
      entry.blnPinned = true;
      ++m_nPinned;
      return;
    }
    // Noted again: the most recent now.
    m_mapRecency.erase(entry.nSeq);
    // Returns before the generation bump: a refresh alone neither triggers a save nor invalidates
    // the snapshot.
    entry.nSeq = ++m_nSeq;
    m_mapRecency.emplace(entry.nSeq, it->first);
    return;
  }
  // New pinned names past kMaxPinned are ignored entirely.
  if (blnPinned && m_nPinned >= kMaxPinned) return;
  Entry entry;
  entry.strKey = std::move(strKey);
  entry.blnPinned = blnPinned;
  // A short key is searched only for user names, through m_mapShortUsers; if two names share that
  // short key, emplace keeps the first.
  if (entry.strKey.size() < kMinSearchChars) {
    if (kind == Kind::kUser) m_mapShortUsers.emplace(entry.strKey, Name{name.first, kind});
  } else {
    // Long names wait here for the next small automaton built in GetSnapshot.
    m_vecSinceBase.push_back(name);
  }
  // Only unpinned names get a sequence number, so only they count towards kMaxNames.
  if (blnPinned) {
    ++m_nPinned;
  } else {
    entry.nSeq = ++m_nSeq;
    m_mapRecency.emplace(entry.nSeq, name);
  }
  m_mapNames.emplace(std::move(name), std::move(entry));
  // Past the bound the least recently noted learned name goes. It may stay in the large
  // automaton until that is built again: masked a while longer, never less.
  if (m_mapRecency.size() > kMaxNames) {
    // The map is ordered by sequence number: begin() is the oldest.
    const auto itOldest = m_mapRecency.begin();
    const auto itName = m_mapNames.find(itOldest->second);
    if (itName != m_mapNames.end()) {
      // The short entry is removed only when it belongs to this very name and kind, since another
      // name with the same key may own it.
      const auto itShort = m_mapShortUsers.find(itName->second.strKey);
      if (itShort != m_mapShortUsers.end() && itShort->second.strFolded == itName->first.first &&
          itShort->second.kind == itName->first.second) {
        m_mapShortUsers.erase(itShort);
      }
      m_mapNames.erase(itName);
    }
    m_mapRecency.erase(itOldest);
  }
  // Every stored change bumps the generation, which both the snapshot cache and the saver compare
  // against.
  ++m_nGeneration;
  m_condSave.Signal();
}

std::shared_ptr<const CRedactionMemory::Snapshot> CRedactionMemory::GetSnapshot() const {
  // m_mutexBuild lets one caller build at a time; m_mutex is held only while copying and while
  // publishing.
  CMutexLock lockBuild(m_mutexBuild);
  uint64_t nGeneration = 0;
  bool blnNewBase = false;
  size_t nSinceTaken = 0;
  std::vector<Name> vecBaseNames;
  std::vector<Name> vecRecentNames;
  auto pNew = std::make_shared<Snapshot>();
  {
    CMutexLock lock(m_mutex);
    if (m_pSnapshot && m_nSnapshotGeneration == m_nGeneration) return m_pSnapshot;
    nGeneration = m_nGeneration;
    // The base is rebuilt over all long names, pinned ones included, when none exists or too many
    // names have come since; otherwise the old base is reused with a small bank over the names
    // added since and not yet evicted.
    blnNewBase = !m_pBase || m_vecSinceBase.size() > kMaxRecentNames;
    if (blnNewBase) {
      for (const auto& entry : m_mapNames) {
        if (entry.second.strKey.size() >= kMinSearchChars) {
          vecBaseNames.push_back(Name{entry.first.first, entry.first.second});
        }
      }
    } else {
      for (const NameKey& name : m_vecSinceBase) {
        if (m_mapNames.count(name) != 0) vecRecentNames.push_back(Name{name.first, name.second});
      }
      pNew->pBase = m_pBase;
    }
    // Names appended while the banks are built lie past this count and survive the erase below.
    nSinceTaken = m_vecSinceBase.size();
    pNew->mapShortUsers = m_mapShortUsers;
  }
  // Built without the lock that noting takes.
  if (blnNewBase) {
    pNew->pBase = std::make_shared<const Bank>(std::move(vecBaseNames));
  } else if (!vecRecentNames.empty()) {
    pNew->pRecent = std::make_shared<const Bank>(std::move(vecRecentNames));
  }
  CMutexLock lock(m_mutex);
  if (blnNewBase) {
    // What was noted while the base was built stays for the next small automaton.
    m_pBase = pNew->pBase;
    m_vecSinceBase.erase(m_vecSinceBase.begin(),
                         m_vecSinceBase.begin() + static_cast<std::ptrdiff_t>(nSinceTaken));
  }
  // The generation read at the start is stored: if Add ran meanwhile, e.g. 5 taken and now 6, the
  // next call builds again.
  m_pSnapshot = pNew;
  m_nSnapshotGeneration = nGeneration;
  return pNew;
}

std::vector<CRedactionMemory::Name> CRedactionMemory::GetNames() const {
  CMutexLock lock(m_mutex);
  std::vector<Name> vecOut;
  for (const auto& entry : m_mapNames) {
    // Pinned names come first in map order, then learned names oldest to newest, so reloading them
    // in this order restores their recency.
    if (entry.second.blnPinned) vecOut.push_back(Name{entry.first.first, entry.first.second});
  }
  for (const auto& entry : m_mapRecency) vecOut.push_back(Name{entry.second.first, entry.second.second});
  return vecOut;
}

uint64_t CRedactionMemory::GetGeneration() const {
  CMutexLock lock(m_mutex);
  return m_nGeneration;
}

std::string CRedactionMemory::Serialize() const {
  std::string strText = kFileHeader;
  for (const Name& name : GetNames()) {
    // E.g. a folded "é" of kind digit 2 is written "2 2:é\n": é takes two UTF-8 bytes.
    const std::string strName = WideText(name.strFolded).ToUtf8String();
    strText += std::to_string(static_cast<int>(name.kind));
    strText += ' ';
    strText += std::to_string(strName.size());
    strText += ':';
    strText += strName;
    strText += '\n';
  }
  return strText;
}

CRedactionMemory::LoadResult CRedactionMemory::Load(const std::string& strPath,
                                                    const std::string& strKey,
                                                    std::string& strError) {
  // Never through a link, never waiting for a FIFO's writer: only a regular file is read.
  UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    // A missing file is not an error: strError stays untouched.
    if (errno == ENOENT) return LoadResult::kMissing;
    strError = ErrnoText("cannot open " + strPath);
    // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, reported as not a regular file.
    return errno == ELOOP ? LoadResult::kNotRegular : LoadResult::kIoError;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) {
    strError = ErrnoText("cannot examine " + strPath);
    return LoadResult::kIoError;
  }
  if (!S_ISREG(st.st_mode)) {
    strError = strPath + " is not a regular file";
    return LoadResult::kNotRegular;
  }
  // The size is checked before the buffer is allocated.
  if (st.st_size > kMaxFileBytes) {
    strError = strPath + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return LoadResult::kCorrupt;
  }
  std::string strStored(static_cast<size_t>(st.st_size), '\0');
  size_t nRead = 0;
  while (nRead < strStored.size()) {
    const ssize_t n = read(fd.Get(), &strStored[nRead], strStored.size() - nRead);
    // Short reads continue the loop, and an interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      strError = ErrnoText("cannot read " + strPath);
      return LoadResult::kIoError;
    }
    if (n == 0) break;  // shrank meanwhile: what was read is judged below
    nRead += static_cast<size_t>(n);
  }
  strStored.resize(nRead);
  std::string strText;
  const CStoreValueCodec codec(strKey);
  // A wrong key and damaged bytes alike are reported as corrupt.
  const DecodeStatus status = codec.Decode(strStored, strText);
  if (status != DecodeStatus::kOk) {
    strError = strPath + ": " + DecodeStatusText(status);
    return LoadResult::kCorrupt;
  }
  // sizeof counts the terminating NUL, which the stored text does not hold.
  const size_t nHeader = sizeof(kFileHeader) - 1;
  if (strText.compare(0, nHeader, kFileHeader) != 0) {
    strError = strPath + ": not a file of names";
    return LoadResult::kCorrupt;
  }
  // Every record is checked before any name is taken: a damaged file adds nothing.
  std::vector<std::pair<std::wstring, Kind>> vecNames;
  size_t i = nHeader;
  while (i < strText.size()) {
    const char chKind = strText[i];
    if (chKind < '0' || chKind > '2' || i + 1 >= strText.size() || strText[i + 1] != ' ') break;
    size_t k = i + 2;
    size_t nLen = 0;
    // Digits stop accumulating once past kMaxValueChars * 4 (four UTF-8 bytes per character at
    // most), so nLen cannot overflow; the check below then rejects it.
    while (k < strText.size() && strText[k] >= '0' && strText[k] <= '9' && nLen <= kMaxValueChars * 4) {
      nLen = nLen * 10 + static_cast<size_t>(strText[k] - '0');
      ++k;
    }
    // E.g. "1 3:abc\n" at i: the length ends at i+3 on ':', the bytes are i+4 to i+6, the newline
    // is at i+7, and the next record starts at i+8.
    if (k == i + 2 || k >= strText.size() || strText[k] != ':' || nLen == 0 ||
        nLen > kMaxValueChars * 4 || k + 1 + nLen >= strText.size() ||
        strText[k + 1 + nLen] != '\n') {
      break;
    }
    vecNames.emplace_back(WideText::FromUtf8(strText.data() + k + 1, nLen).str(),
                          static_cast<Kind>(chKind - '0'));
    i = k + 1 + nLen + 1;
  }
  if (i != strText.size()) {
    strError = strPath + ": damaged record at byte " + std::to_string(i);
    return LoadResult::kCorrupt;
  }
  for (auto& name : vecNames) {
    // Names are added unpinned in file order, so the last record becomes the most recent; names
    // over kMaxValueChars after decoding are skipped.
    if (name.first.size() <= kMaxValueChars) Add(FoldCase(name.first), name.second, false);
  }
  return LoadResult::kLoaded;
}

bool CRedactionMemory::Save(const std::string& strPath, const std::string& strKey,
                            std::string& strError) const {
  const CStoreValueCodec codec(strKey);
  if (!codec.IsUsable()) {
    strError = "the store key is shorter than 16 bytes: " + strPath + " not written";
    return false;
  }
  const std::string strStored = codec.Encode(Serialize());
  // An empty encoding is taken as failure.
  if (strStored.empty()) {
    strError = "cannot encrypt the names for " + strPath;
    return false;
  }
  return WriteFileAtomically(strPath, strStored, strError);
}

bool CRedactionMemory::StartSaving(std::string strPath, std::string strKey,
                                   std::function<void(const std::string&)> fnLog) {
  {
    CMutexLock lock(m_mutex);
    // Returns false while a saver already runs; its path and key are kept.
    if (m_blnSaving) return false;
    m_blnSaving = true;
    m_blnStopSaving = false;
    m_strSavePath = std::move(strPath);
    m_strSaveKey = std::move(strKey);
    m_fnSaveLog = std::move(fnLog);
    // What was loaded is on disk already.
    m_nSavedGeneration = m_nGeneration;
  }
  // The thread uses this object, so the object must outlive it; the destructor stops it.
  m_hSaver = std::thread([this] { SaverLoop(); });
  return true;
}

void CRedactionMemory::StopSaving() {
  {
    CMutexLock lock(m_mutex);
    if (!m_blnSaving) return;
    m_blnStopSaving = true;
  }
  m_condSave.SignalAll();
  // Joined without the lock, which the saver needs in order to finish.
  if (m_hSaver.joinable()) m_hSaver.join();
  CMutexLock lock(m_mutex);
  // Cleared only after the join, so StartSaving can run again.
  m_blnSaving = false;
}

void CRedactionMemory::SaverLoop() {
  using Clock = CCondVar::Clock;
  // One interval in the past, so the first change is saved without waiting.
  Clock::time_point tLastSave = Clock::now() - kSaveInterval;
  std::string strLastError;
  // Held throughout except during Save; the waits release it.
  CMutexLock lock(m_mutex);
  for (;;) {
    while (!m_blnStopSaving && m_nGeneration == m_nSavedGeneration) m_condSave.Wait(m_mutex);
    // Not more than once per interval; a stop saves at once.
    const Clock::time_point tDue = tLastSave + kSaveInterval;
    while (!m_blnStopSaving && Clock::now() < tDue) m_condSave.WaitUntil(m_mutex, tDue);
    if (m_nGeneration == m_nSavedGeneration) break;  // stopping with nothing new
    // Copied under the lock so that Save runs on values that cannot change under it.
    const uint64_t nGeneration = m_nGeneration;
    const std::string strPath = m_strSavePath;
    const std::string strKey = m_strSaveKey;
    const auto fnLog = m_fnSaveLog;
    const bool blnStopping = m_blnStopSaving;
    // Released for file I/O so that noting is not blocked; Save takes m_mutex itself through
    // GetNames.
    m_mutex.Unlock();
    std::string strError;
    const bool blnSaved = Save(strPath, strKey, strError);
    tLastSave = Clock::now();
    // A failure is logged only when its text differs from the last one, so repeated identical
    // failures are logged once.
    if (!blnSaved && strError != strLastError && fnLog) {
      fnLog("CRedactionMemory: the names could not be saved: " + strError);
    }
    strLastError = blnSaved ? std::string() : strError;
    m_mutex.Lock();
    // A failed save is tried again at the next interval while changes keep coming.
    if (blnSaved) m_nSavedGeneration = std::max(m_nSavedGeneration, nGeneration);
    // A stop seen before the save ends after it; a stop arriving during a failed save also ends
    // without a retry, while one during a successful save loops once more to write any newer
    // change.
    if (blnStopping || (m_blnStopSaving && !blnSaved)) break;
  }
}
