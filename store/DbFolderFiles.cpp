// The database folder's files (see DbFolderFiles.h).
#include "store/DbFolderFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>

#include "foundation/AtomicFile.h"
#include "foundation/FileHandles.h"
#include "foundation/SafeOpen.h"
#include "store/DbFileMover.h"

namespace {

// Lets DirHandle call closedir on every return path of ListNames, including the early one when
// opendir fails (a null handle is never passed to the deleter).
struct DirClose {
  void operator()(DIR* p) const { closedir(p); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

// SQLite's side files of a database name. Classify uses them to group the live file's companions,
// and ArchiveFile and NoteUnreadable delete them once their file has gone or moved.
constexpr const char* kDbCompanions[] = {"-wal", "-shm", "-journal"};
// A progress record and its temporary copy. Classify counts both as companions of a rotated file,
// never as files of their own.
constexpr const char* kRecordCompanions[] = {".pending", ".pending.tmp"};
// A dump archive's side record is "<archive>" plus this suffix. Its length, 6, is the count that
// Classify strips to reach the archive's name.
constexpr const char* kCrashSuffix = ".crash";
// What follows "LogsBakdb[N].db" in the names that keep a rotation from taking N.
constexpr const char* kRotationBlockers[] = {"", "-wal", "-shm", "-journal", ".pending",
                                             ".unreadable"};
// A side record is read in one call of at most this many bytes, so only its first 4096 bytes are
// ever parsed.
constexpr off_t kMaxSideRecordBytes = 4096;

// The side record of a dump archive: false when it is missing or not one.
bool ReadSideRecord(const std::string& strArchivePath, std::string& strKey, bool& blnSent) {
  // Never through a link, never waiting on a FIFO: only a regular file is a side record.
  UniqueFd fd(OpenRegularFile(strArchivePath + kCrashSuffix, O_RDONLY));
  // A missing name, a link, a FIFO or a directory all end here, so none of them counts as a side
  // record.
  if (fd.Get() < 0) return false;
  char szBuf[kMaxSideRecordBytes];
  const ssize_t n = read(fd.Get(), szBuf, sizeof(szBuf));
  // n <= 0 covers both an empty file and a failed read.
  if (n <= 0) return false;
  rapidjson::Document doc;
  // Parsing by length means the buffer needs no terminating NUL.
  doc.Parse(szBuf, static_cast<size_t>(n));
  if (doc.HasParseError() || !doc.IsObject()) return false;
  auto itKey = doc.FindMember("crash");
  auto itSent = doc.FindMember("sent");
  // "crash" must be a string. "sent" is optional.
  if (itKey == doc.MemberEnd() || !itKey->value.IsString()) return false;
  strKey.assign(itKey->value.GetString(), itKey->value.GetStringLength());
  // A missing or non-boolean "sent" reads as unsent. For example, {"crash":"k","sent":1} gives
  // blnSent false, and SurveyLocked then keeps the archive as pending.
  blnSent = itSent != doc.MemberEnd() && itSent->value.IsBool() && itSent->value.GetBool();
  return true;
}

bool EndsWith(const std::string& s, const std::string& strTail) {
  // The size test comes first, so the subtraction below cannot wrap for a name shorter than the
  // tail.
  return s.size() >= strTail.size() &&
         s.compare(s.size() - strTail.size(), strTail.size(), strTail) == 0;
}
bool StartsWith(const std::string& s, const std::string& strHead) {
  // When s is shorter than strHead, compare sees the whole of s against strHead and returns
  // nonzero, so the answer is false.
  return s.compare(0, strHead.size(), strHead) == 0;
}
std::string Lower(std::string s) {
  for (char& ch : s) {
    // Only ASCII capitals are changed. Every other byte, including UTF-8, is left as it is.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}
// Checks the half-open range [nFrom, nTo). An empty range is true, which is what lets a rotated
// name with no number ("<stem>.db") match.
bool AllDigits(const std::string& s, size_t nFrom, size_t nTo) {
  for (size_t i = nFrom; i < nTo; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Size and change time of a regular file (not followed through a link).
bool StatFile(const std::string& strPath, int64_t& nBytes, int64_t& tModified) {
  struct stat st {};
  // lstat reports a link as a link, so a link or a directory returns false and leaves nBytes and
  // tModified untouched.
  if (lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  nBytes = static_cast<int64_t>(st.st_size);
  // This is st_mtime, the modification time, which RotateLiveFile resets at a rotation. Retention
  // and the budget's age order both read it.
  tModified = static_cast<int64_t>(st.st_mtime);
  return true;
}
bool IsRegular(const std::string& strPath) {
  int64_t n = 0, t = 0;
  return StatFile(strPath, n, t);
}

// Returns an empty list when the folder cannot be opened. The sort gives every scan a fixed byte
// order, which is also numeric order for the zero-padded journal names.
std::vector<std::string> ListNames(const std::string& strFolder) {
  std::vector<std::string> vecNames;
  DirHandle hDir(opendir(strFolder.c_str()));
  if (!hDir) return vecNames;
  while (dirent* pEntry = readdir(hDir.get())) {
    const std::string strName = pEntry->d_name;
    if (strName != "." && strName != "..") vecNames.push_back(strName);
  }
  std::sort(vecNames.begin(), vecNames.end());
  return vecNames;
}

bool FsyncPath(const std::string& strPath, int nFlags) {
  // A file is flushed only as the regular file the service made, never through a link or
  // by waiting on a FIFO; a folder is opened as named.
  UniqueFd fd((nFlags & O_DIRECTORY) ? open(strPath.c_str(), nFlags | O_CLOEXEC)
                                     : OpenRegularFile(strPath, nFlags));
  // An open failure and an fsync failure both return false, with errno set for the caller's
  // message.
  if (fd.Get() < 0) return false;
  return fsync(fd.Get()) == 0;
}

// "LogsBakdb[N]" + strTail exactly.
bool IsRotatedWith(const std::string& strName, const std::string& strTail) {
  // For example, with tail ".db-wal", "<stem>12.db-wal" passes and "<stem>1a.db-wal" fails. With
  // tail ".db", "<stem>.db" passes because it has no digits at all.
  const std::string strStem = CDbFolderFiles::kRotatedStem;
  if (!StartsWith(strName, strStem) || !EndsWith(strName, strTail)) return false;
  // Rejects a name in which the head and the tail would overlap. Without this check, AllDigits
  // would get nFrom > nTo, its empty loop would return true, and such a name would pass.
  if (strName.size() < strStem.size() + strTail.size()) return false;
  return AllDigits(strName, strStem.size(), strName.size() - strTail.size());
}

// "LogsBakdb[N].zip" or "LogsBakdb[N]_M.zip".
bool IsArchiveName(const std::string& strName) {
  // Archive names come from ArchiveFile through ReserveFreshFile: "<stem>3.db" gives
  // "<stem>3.zip", or "<stem>3_1.zip" when that name is taken. "<stem>.zip" and "<stem>_2.zip"
  // also pass, since the number may be empty.
  const std::string strStem = CDbFolderFiles::kRotatedStem;
  if (!StartsWith(strName, strStem) || !EndsWith(strName, ".zip")) return false;
  // nEnd is the index where ".zip" begins.
  const size_t nEnd = strName.size() - 4;
  // Guards against a ".zip" that overlaps the stem.
  if (nEnd < strStem.size()) return false;
  const size_t nUnder = strName.find('_', strStem.size());
  // With no underscore before ".zip", everything between the stem and ".zip" must be digits.
  if (nUnder == std::string::npos || nUnder >= nEnd) {
    return AllDigits(strName, strStem.size(), nEnd);
  }
  // "<stem>3_.zip" fails: the copy number after the underscore must hold at least one digit.
  return AllDigits(strName, strStem.size(), nUnder) && nUnder + 1 < nEnd &&
         AllDigits(strName, nUnder + 1, nEnd);
}

}  // namespace

// Gives the text used in the budget's log lines. kForeign, and any value not listed, fall through
// to "foreign file".
const char* FolderFileKindText(FolderFileKind kind) {
  switch (kind) {
    case FolderFileKind::kUnreadable:
      return "unreadable file";
    case FolderFileKind::kArchive:
      return "archive";
    case FolderFileKind::kDumpArchive:
      return "dump archive";
    case FolderFileKind::kNeverUploaded:
      return "rotated file never uploaded";
    case FolderFileKind::kPending:
      return "pending file";
    case FolderFileKind::kLive:
      return "live database";
    case FolderFileKind::kJournal:
      return "intake journal";
    case FolderFileKind::kLock:
      return "lock";
    case FolderFileKind::kStatus:
      return "status";
    case FolderFileKind::kCompanion:
      return "companion";
    case FolderFileKind::kForeign:
      break;
  }
  return "foreign file";
}

// kUnreadable, and any value not listed, read as "unreadable".
const char* UploadOutcomeText(UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::kDelivered:
      return "delivered";
    case UploadOutcome::kRefused:
      return "refused";
    case UploadOutcome::kUnreadable:
      break;
  }
  return "unreadable";
}

CDbFolderFiles::CDbFolderFiles(std::string strFolder, LogFn fnLog)
    : m_strFolder(std::move(strFolder)), m_fnLog(std::move(fnLog)) {}

// The number is zero-padded to 16 digits, so the byte sort in ListNames puts journals in numeric
// order. For example, 42 gives the stem followed by "0000000000000042".
std::string CDbFolderFiles::JournalName(uint64_t nNumber) {
  char szDigits[24];
  std::snprintf(szDigits, sizeof(szDigits), "%016llu", static_cast<unsigned long long>(nNumber));
  return std::string(kJournalStem) + szDigits;
}

bool CDbFolderFiles::ParseJournalName(const std::string& strName, uint64_t& nNumber) {
  const size_t nStem = std::char_traits<char>::length(kJournalStem);
  // Accepts only the stem followed by exactly 16 characters, all of them digits.
  if (strName.size() != nStem + 16 || strName.compare(0, nStem, kJournalStem) != 0) return false;
  if (!AllDigits(strName, nStem, strName.size())) return false;
  // 16 decimal digits always fit in uint64_t, so stoull cannot throw here.
  nNumber = std::stoull(strName.substr(nStem));
  return true;
}

bool CDbFolderFiles::IsRotatedDbName(const std::string& strName) {
  return IsRotatedWith(strName, ".db");
}

// The order of the tests decides each name's kind. The live file and its companions come first,
// then the journal, lock and status, then rotated files and their side files, then archives, and
// last any other ".zip". For example, "<stem>2.db" is kPending with a record beside it and
// kNeverUploaded without one.
FolderFileKind CDbFolderFiles::Classify(const std::string& strName, bool blnHasRecord) {
  const std::string strLive = kLiveDbName;
  if (strName == strLive) return FolderFileKind::kLive;
  for (const char* szTail : kDbCompanions) {
    if (strName == strLive + szTail) return FolderFileKind::kLive;
  }
  uint64_t nJournal = 0;
  if (ParseJournalName(strName, nJournal)) return FolderFileKind::kJournal;
  if (strName == kLockName) return FolderFileKind::kLock;
  // The status file's ".tmp" copy belongs to the status, not to the foreign files.
  if (strName == kStatusName || strName == std::string(kStatusName) + ".tmp") {
    return FolderFileKind::kStatus;
  }
  if (IsRotatedDbName(strName)) {
    return blnHasRecord ? FolderFileKind::kPending : FolderFileKind::kNeverUploaded;
  }
  if (IsRotatedWith(strName, std::string(".db") + kUnreadableSuffix)) {
    return FolderFileKind::kUnreadable;
  }
  for (const char* szTail : kDbCompanions) {
    if (IsRotatedWith(strName, std::string(".db") + szTail)) return FolderFileKind::kCompanion;
  }
  for (const char* szTail : kRecordCompanions) {
    if (IsRotatedWith(strName, std::string(".db") + szTail)) return FolderFileKind::kCompanion;
  }
  if (IsArchiveName(strName)) return FolderFileKind::kArchive;
  // "x.zip.crash" is a companion only when "x.zip" itself is a dump archive. Each recursion strips
  // 6 characters, so the recursion always ends.
  if (EndsWith(strName, std::string(".zip") + kCrashSuffix) &&
      Classify(strName.substr(0, strName.size() - 6), false) == FolderFileKind::kDumpArchive) {
    return FolderFileKind::kCompanion;
  }
  // A ".zip" under a reserved prefix that is not an archive name falls through to foreign, so the
  // budget never counts or deletes it.
  if (EndsWith(strName, ".zip") && !IsReservedName(strName)) return FolderFileKind::kDumpArchive;
  return FolderFileKind::kForeign;
}

bool CDbFolderFiles::IsReservedName(const std::string& strName) {
  // The comparison ignores case, so "LOGSBAK..." or "logsdb-x.zip" is reserved too.
  const std::string s = Lower(strName);
  return StartsWith(s, Lower(kRotatedStem)) || StartsWith(s, "logsdb") ||
         StartsWith(s, Lower(kLockName)) || StartsWith(s, Lower(kStatusName));
}

// For example, "/var/crash/core.1234.dmp" gives "core.1234.zip". "/x/.dmp" strips to "", which
// gives ".zip" and so becomes "dump-.zip". A reserved base is prefixed with "dump-" so that
// Classify cannot take it for a rotation archive.
std::string CDbFolderFiles::DumpArchiveName(const std::string& strDumpPath) {
  const size_t nSep = strDumpPath.find_last_of("/\\");
  std::string strName = nSep == std::string::npos ? strDumpPath : strDumpPath.substr(nSep + 1);
  const size_t nDot = strName.rfind('.');
  if (nDot != std::string::npos) strName.resize(nDot);
  strName += ".zip";
  if (IsReservedName(strName) || strName == ".zip") strName = "dump-" + strName;
  return strName;
}

void CDbFolderFiles::LogLine(const std::string& strLine) const {
  // Without a sink, the line is dropped.
  if (m_fnLog) m_fnLog(strLine);
}

void CDbFolderFiles::LogOnce(const std::string& strKey, const std::string& strLine) {
  // The set lasts as long as the object, so a repeated Load does not repeat the same line.
  if (m_setLogged.insert(strKey).second) LogLine(strLine);
}

// Rebuilds the rotated-file table, the unreadable list, the taken numbers and the disk usage from
// the folder. Record files are handled in the first branch and skipped.
void CDbFolderFiles::Load() {
  CMutexLock lock(m_mutex);
  const std::vector<std::string> vecNames = ListNames(m_strFolder);
  const std::set<std::string> setNames(vecNames.begin(), vecNames.end());
  const std::string strRecord = kRecordSuffix;
  for (const std::string& strName : vecNames) {
    if (EndsWith(strName, strRecord)) {
      const std::string strDb = strName.substr(0, strName.size() - strRecord.size());
      // A record counts only beside a rotated database name. Any other record is logged once and
      // left on disk.
      if (!IsRotatedDbName(strDb)) {
        LogOnce(strName, "CDbFolderFiles: ignored " + PathOf(strName) +
                             ": a progress record counts only beside a rotated file");
        continue;
      }
      if (!IsRegular(PathOf(strDb))) {
        // A rotation killed between its record and its rename, or a delivery killed
        // between its two deletions: the record alone means nothing.
        RemovePendingRecord(PathOf(strDb));
        LogLine("CDbFolderFiles: removed the record " + PathOf(strName) +
                " without its file (a rotation or a delivery left half done)");
      }
      continue;
    }
    // Only a regular file becomes an entry. A link or directory under a rotated name is neither
    // pending nor never-uploaded here.
    if (IsRotatedDbName(strName) && IsRegular(PathOf(strName))) {
      Rotated rotated;
      // The file is pending when its record name appears in the same listing.
      rotated.blnPending = setNames.count(strName + strRecord) != 0;
      if (rotated.blnPending) {
        // When the record cannot be read, a default record takes its place, with the file's
        // modification time as its rotation time.
        if (!ReadPendingRecord(PathOf(strName), rotated.record)) {
          // An unreadable record still marks the file as rotated for upload: it starts over.
          int64_t nBytes = 0, tModified = 0;
          StatFile(PathOf(strName), nBytes, tModified);
          rotated.record = PendingRecord();
          rotated.record.nRotatedAt = tModified;
        }
        // The table key and strFile always come from the directory name, not from the record's
        // contents.
        rotated.record.strFile = strName;
        // Any recorded attempt marks the file as attempted, which lets EnforceBudget delete it.
        rotated.blnAttempted = rotated.record.nAttempts > 0;
      }
      m_mapRotated[strName] = rotated;
    } else if (Classify(strName, false) == FolderFileKind::kUnreadable) {
      m_vecUnreadable.push_back(strName);
    }
  }
  // The folder is listed again because the record removals above may have freed names.
  LearnNumbersLocked(ListNames(m_strFolder));  // after the roll-backs above
  int64_t nUsage = 0;
  // Disk usage is the sum of the entries the survey counts, companions included.
  for (const FolderBudgetEntry& e : SurveyLocked()) nUsage += e.nBytes;
  m_nDiskUsage = nUsage;
}

// Examples: "<stem>.db" gives 0, and "<stem>7.db-wal" gives 7. "<stem>07.db" and "<stem>7.dbx"
// give false, the second because "x" is not a blocker tail.
bool CDbFolderFiles::RotatedNumberOf(const std::string& strName, int64_t& nNumber) {
  const std::string strStem = kRotatedStem;
  if (!StartsWith(strName, strStem)) return false;
  // Digits hold no dot: the first ".db" past the stem ends the number.
  const size_t nDb = strName.find(".db", strStem.size());
  if (nDb == std::string::npos) return false;
  const std::string strTail = strName.substr(nDb + 3);
  if (std::none_of(std::begin(kRotationBlockers), std::end(kRotationBlockers),
                   [&](const char* sz) { return strTail == sz; })) {
    return false;
  }
  const size_t nDigits = nDb - strStem.size();
  if (nDigits == 0) {
    nNumber = 0;
    return true;
  }
  // A rotation writes N >= 1 without leading zeros; "LogsBakdb0.db" or "LogsBakdb07.db"
  // is never one of its names and blocks none.
  if (nDigits > 18 || strName[strStem.size()] == '0' || !AllDigits(strName, strStem.size(), nDb)) {
    return false;
  }
  nNumber = std::stoll(strName.substr(strStem.size(), nDigits));
  return true;
}

// The inverse of RotatedNumberOf for the ".db" tail: 0 gives "<stem>.db" and 3 gives "<stem>3.db".
std::string CDbFolderFiles::RotatedNameOf(int64_t nNumber) {
  return std::string(kRotatedStem) + (nNumber == 0 ? std::string() : std::to_string(nNumber)) +
         ".db";
}

void CDbFolderFiles::LearnNumbersLocked(const std::vector<std::string>& vecNames) {
  // The runs are rebuilt from scratch out of the names on disk and in the table, so a number freed
  // on disk becomes free again.
  m_mapTakenRuns.clear();
  int64_t nNumber = 0;
  for (const std::string& strName : vecNames) {
    if (RotatedNumberOf(strName, nNumber)) TakeNumber(nNumber);
  }
  for (const auto& kv : m_mapRotated) {
    if (RotatedNumberOf(kv.first, nNumber)) TakeNumber(nNumber);
  }
  m_blnNumbersLearnt = true;
}

// m_mapTakenRuns maps the start of each run to its exclusive end. The runs never overlap and never
// touch. For example, with {0:3, 4:6}, taking 3 extends the first run to 4, which then merges it
// with the second into {0:6}.
void CDbFolderFiles::TakeNumber(int64_t nNumber) {
  auto itNext = m_mapTakenRuns.upper_bound(nNumber);  // the first run starting past it
  if (itNext != m_mapTakenRuns.begin()) {
    auto itPrev = std::prev(itNext);
    if (itPrev->second > nNumber) return;  // inside a run already
    if (itPrev->second == nNumber) {       // extends that run, and may join the next
      itPrev->second = nNumber + 1;
      if (itNext != m_mapTakenRuns.end() && itNext->first == nNumber + 1) {
        itPrev->second = itNext->second;
        m_mapTakenRuns.erase(itNext);
      }
      return;
    }
  }
  // A number just below a run starts that run. For example, taking 3 with {4:6} gives {3:6}.
  if (itNext != m_mapTakenRuns.end() && itNext->first == nNumber + 1) {
    const int64_t nEnd = itNext->second;
    m_mapTakenRuns.erase(itNext);
    m_mapTakenRuns[nNumber] = nEnd;
    return;
  }
  // A number next to no run gets a run of its own, for example 7 with {0:3} gives {0:3, 7:8}.
  m_mapTakenRuns[nNumber] = nNumber + 1;
}

// Splits the run that holds the number. For example, freeing "<stem>2.db" from {0:6} gives {0:2,
// 3:6}. A number that is not taken, or a name that is not a rotation name, changes nothing.
void CDbFolderFiles::FreeNumberOf(const std::string& strName) {
  int64_t nNumber = 0;
  if (!RotatedNumberOf(strName, nNumber)) return;
  auto it = m_mapTakenRuns.upper_bound(nNumber);
  if (it == m_mapTakenRuns.begin()) return;
  --it;
  if (it->second <= nNumber) return;
  const int64_t nStart = it->first, nEnd = it->second;
  m_mapTakenRuns.erase(it);
  if (nStart < nNumber) m_mapTakenRuns[nStart] = nNumber;
  if (nNumber + 1 < nEnd) m_mapTakenRuns[nNumber + 1] = nEnd;
}

int64_t CDbFolderFiles::FirstFreeNumber() const {
  // Because runs never touch, a run's end is always free. For example, {0:3, 5:6} gives 3, and any
  // map without a run at 0 gives 0.
  if (m_mapTakenRuns.empty() || m_mapTakenRuns.begin()->first > 0) return 0;
  return m_mapTakenRuns.begin()->second;
}

// Pending files are ordered by rotation time, oldest first, with the name breaking ties. The
// pointers stay valid because the lock is held until the paths are copied out.
std::vector<std::string> CDbFolderFiles::GetPendingPaths() const {
  CMutexLock lock(m_mutex);
  std::vector<const Rotated*> vec;
  for (const auto& kv : m_mapRotated) {
    if (kv.second.blnPending) vec.push_back(&kv.second);
  }
  std::sort(vec.begin(), vec.end(), [](const Rotated* a, const Rotated* b) {
    return a->record.nRotatedAt != b->record.nRotatedAt
               ? a->record.nRotatedAt < b->record.nRotatedAt
               : a->record.strFile < b->record.strFile;
  });
  std::vector<std::string> vecOut;
  for (const Rotated* p : vec) vecOut.push_back(PathOf(p->record.strFile));
  return vecOut;
}

std::string CDbFolderFiles::BeginRotation(bool blnForUpload, int64_t tNow) {
  CMutexLock lock(m_mutex);
  // Returns an empty name when there is no regular live file, so there is nothing to rotate.
  if (!IsRegular(PathOf(kLiveDbName))) return std::string();
  auto isFree = [&](const std::string& strName) {
    m_mutex.AssertHeld();  // called only below, under the lock
    if (m_mapRotated.count(strName)) return false;
    struct stat st {};
    for (const char* szTail : kRotationBlockers) {
      // lstat sees a name of any type, including a dangling link, so any entry under a blocker
      // name keeps the number from being used.
      if (lstat(PathOf(strName + szTail).c_str(), &st) == 0) return false;
    }
    return true;
  };
  // Numbers are learnt lazily when Load has not run.
  if (!m_blnNumbersLearnt) LearnNumbersLocked(ListNames(m_strFolder));
  // Only the first number free in memory is checked on disk; a name found taken there
  // (made behind the owner's back) is learnt, and the next candidate checked.
  std::string strName;
  // Each failed candidate is marked taken, which moves FirstFreeNumber forward. In a finite folder
  // the loop therefore ends.
  for (;;) {
    const int64_t nNumber = FirstFreeNumber();
    strName = RotatedNameOf(nNumber);
    if (isFree(strName)) break;
    TakeNumber(nNumber);
  }
  if (blnForUpload) {
    PendingRecord record;
    record.strFile = strName;
    record.nRotatedAt = tNow;
    // The record is written before the live file is moved under the name. A kill in between leaves
    // a record alone, which Load removes.
    if (!WritePendingRecord(PathOf(strName), record)) {
      LogLine("CDbFolderFiles: the record of " + PathOf(strName) +
              " could not be written; the live file is not rotated");
      RemovePendingRecord(PathOf(strName));
      return std::string();
    }
  }
  return strName;
}

// Called after the move that BeginRotation prepared. A refused move drops the record written for
// it. A completed move adds the table entry, takes the number and adds the file's size to the disk
// usage.
void CDbFolderFiles::FinishRotation(const std::string& strName, bool blnForUpload, bool blnMoved) {
  CMutexLock lock(m_mutex);
  if (!blnMoved) {
    if (blnForUpload) RemovePendingRecord(PathOf(strName));
    return;
  }
  Rotated rotated;
  rotated.blnPending = blnForUpload;
  // A record that cannot be read is replaced by a default record dated now.
  if (blnForUpload && !ReadPendingRecord(PathOf(strName), rotated.record)) {
    rotated.record = PendingRecord();
    rotated.record.nRotatedAt = static_cast<int64_t>(std::time(nullptr));
  }
  rotated.record.strFile = strName;
  m_mapRotated[strName] = rotated;
  int64_t nNumber = 0;
  if (RotatedNumberOf(strName, nNumber)) TakeNumber(nNumber);
  int64_t nBytes = 0, tModified = 0;
  if (StatFile(PathOf(strName), nBytes, tModified)) m_nDiskUsage += nBytes;
}

// Claims are counted, so every claim needs its own ReleaseForPass. A pending file found missing is
// dropped from the table, its record removed, and no claim is taken. The file is marked attempted
// as soon as it is claimed.
bool CDbFolderFiles::ClaimForPass(const std::string& strName) {
  CMutexLock lock(m_mutex);
  auto it = m_mapRotated.find(strName);
  if (it == m_mapRotated.end() || !it->second.blnPending) return false;
  if (!IsRegular(PathOf(strName))) {
    m_mapRotated.erase(it);
    RemovePendingRecord(PathOf(strName));
    return false;
  }
  ++m_mapClaims[strName];
  it->second.blnAttempted = true;
  return true;
}

void CDbFolderFiles::ReleaseForPass(const std::string& strName) {
  CMutexLock lock(m_mutex);
  auto it = m_mapClaims.find(strName);
  // Erases the entry when its count reaches zero. A release without a claim does nothing.
  if (it != m_mapClaims.end() && --it->second <= 0) m_mapClaims.erase(it);
}

bool CDbFolderFiles::IsClaimed(const std::string& strName) const {
  CMutexLock lock(m_mutex);
  return m_mapClaims.count(strName) != 0;
}

bool CDbFolderFiles::GetRecord(const std::string& strName, PendingRecord& record) const {
  CMutexLock lock(m_mutex);
  auto it = m_mapRotated.find(strName);
  // Only pending files have a record. The copy is made under the lock.
  if (it == m_mapRotated.end() || !it->second.blnPending) return false;
  record = it->second.record;
  return true;
}

bool CDbFolderFiles::SaveRecord(const std::string& strName, const PendingRecord& record) {
  CMutexLock lock(m_mutex);
  auto it = m_mapRotated.find(strName);
  if (it == m_mapRotated.end() || !it->second.blnPending) return false;
  // The table takes the new record even when the write below fails. The result only tells whether
  // the disk copy was written.
  it->second.record = record;
  it->second.record.strFile = strName;
  return WritePendingRecord(PathOf(strName), record);
}

void CDbFolderFiles::NoteAllAttempted() {
  CMutexLock lock(m_mutex);
  for (auto& kv : m_mapRotated) {
    if (kv.second.blnPending) kv.second.blnAttempted = true;
  }
}

void CDbFolderFiles::AddRecent(const EndedUpload& ended) {
  // The newest outcome goes first, and the list is capped at kRecentUploads. Callers hold the
  // lock.
  m_vecRecent.insert(m_vecRecent.begin(), ended);
  if (m_vecRecent.size() > kRecentUploads) m_vecRecent.resize(kRecentUploads);
}

void CDbFolderFiles::NoteArchived(const std::string& strName, UploadOutcome outcome, int32_t nCode,
                                  int64_t tAt) {
  CMutexLock lock(m_mutex);
  // The database goes first (ArchiveFile), then its record: a kill in between leaves a
  // record alone, which the next start removes.
  RemovePendingRecord(PathOf(strName));
  m_mapRotated.erase(strName);
  FreeNumberOf(strName);  // the next rotation checks the name on disk before it takes it
  // A code is kept only for a refusal. Delivered outcomes store 0.
  AddRecent(EndedUpload{strName, outcome, outcome == UploadOutcome::kRefused ? nCode : 0, tAt});
}

// RENAME_NOREPLACE fails when the target exists. In that case nothing else is done and false is
// returned.
bool CDbFolderFiles::NoteUnreadable(const std::string& strName, int64_t tAt) {
  CMutexLock lock(m_mutex);
  const std::string strTarget = strName + kUnreadableSuffix;
  // Never over an earlier unreadable file of that name.
  if (renameat2(AT_FDCWD, PathOf(strName).c_str(), AT_FDCWD, PathOf(strTarget).c_str(),
                RENAME_NOREPLACE) != 0) {
    LogLine("CDbFolderFiles: cannot rename " + PathOf(strName) + " to " + strTarget + ": " +
            std::strerror(errno));
    return false;
  }
  // A log with frames holds rows of the file: it follows the file to its new name, where
  // SQLite would apply it, and stays where it is when it cannot.
  if (CDbFileMover::LogBytes(PathOf(strName)) > 0) {
    if (renameat2(AT_FDCWD, PathOf(strName + "-wal").c_str(), AT_FDCWD,
                  PathOf(strTarget + "-wal").c_str(), RENAME_NOREPLACE) != 0) {
      LogLine("CDbFolderFiles: the log of " + PathOf(strName) + " stays beside it: " +
              std::strerror(errno));
    }
  }
  for (const char* szTail : kDbCompanions) {
    // The "-wal" is skipped only while a log with frames is still at the old name, that is, when
    // its rename failed. An empty log, the "-shm" and the "-journal" are deleted.
    if (std::string(szTail) == "-wal" && CDbFileMover::LogBytes(PathOf(strName)) > 0) continue;
    unlink(PathOf(strName + szTail).c_str());
  }
  RemovePendingRecord(PathOf(strName));
  // Flushing the folder makes the renames and unlinks above reach the disk.
  if (!FsyncPath(m_strFolder, O_RDONLY | O_DIRECTORY)) {
    LogLine("CDbFolderFiles: cannot flush the folder " + m_strFolder + ": " + std::strerror(errno));
  }
  m_mapRotated.erase(strName);
  m_vecUnreadable.push_back(strTarget);
  AddRecent(EndedUpload{strName, UploadOutcome::kUnreadable, 0, tAt});
  LogLine("CDbFolderFiles: " + PathOf(strName) + " is unreadable; kept as " + strTarget);
  return true;
}

void CDbFolderFiles::Forget(const std::string& strName) {
  CMutexLock lock(m_mutex);
  RemovePendingRecord(PathOf(strName));
  m_mapRotated.erase(strName);
  FreeNumberOf(strName);
}

// O_EXCL creates each candidate as an empty 0600 file, so two callers never get the same name. For
// example, "a.zip" is tried first, then "a_1.zip", "a_2.zip" and so on. Any error other than
// EEXIST, or 10000 failed tries, returns "". The created file is left for the caller to fill.
std::string CDbFolderFiles::ReserveFreshFile(const std::string& strFolder,
                                             const std::string& strName) {
  const size_t nDot = strName.rfind('.');
  const std::string strStem = nDot == std::string::npos ? strName : strName.substr(0, nDot);
  const std::string strExt = nDot == std::string::npos ? std::string() : strName.substr(nDot);
  for (int n = 0; n < 10000; ++n) {
    const std::string strPath =
        strFolder + "/" + (n == 0 ? strName : strStem + "_" + std::to_string(n) + strExt);
    UniqueFd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() >= 0) return strPath;
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

bool CDbFolderFiles::ArchiveFile(
    const std::string& strDbPath,
    const std::function<bool(const std::string&, const std::string&)>& fnCompress,
    std::string& strError) {
  const size_t nSlash = strDbPath.rfind('/');
  const std::string strFolder = nSlash == std::string::npos ? "." : strDbPath.substr(0, nSlash);
  std::string strName = nSlash == std::string::npos ? strDbPath : strDbPath.substr(nSlash + 1);
  const size_t nDot = strName.rfind('.');
  // For example, "dir/<stem>3.db" gives the folder "dir" and the name "<stem>3". nDot > 0 keeps a
  // name such as ".db" whole, and a path with no slash uses the folder ".".
  if (nDot != std::string::npos && nDot > 0) strName.resize(nDot);
  // The archive takes only the file: the rows a reader's snapshot kept in its log go into
  // it first. A log that cannot be folded stays, and so does the file: the archive waits.
  std::string strFoldReason;
  if (!CDbFileMover::FoldLogIntoFile(strDbPath, strFoldReason)) {
    strError = "the log of " + strDbPath + " could not be folded into it (" + strFoldReason +
               "); the file and its log stay";
    return false;
  }
  const std::string strArchive = ReserveFreshFile(strFolder, strName + ".zip");
  if (strArchive.empty()) {
    strError = "no archive name could be reserved";
    return false;
  }
  if (!fnCompress(strDbPath, strArchive)) {
    // The reserved name is removed, so a failed compression leaves no stray archive.
    unlink(strArchive.c_str());  // the empty or partial reservation
    strError = "the archive could not be written";
    return false;
  }
  // Nothing writes a rotated file; should a log have grown since the fold all the same,
  // its frames are not in the archive, and the file and its log stay.
  if (CDbFileMover::LogBytes(strDbPath) > 0) {
    unlink(strArchive.c_str());
    strError = "the log of " + strDbPath + " grew after it was folded; the file and its log stay";
    return false;
  }
  // The archive must be on disk before its only other copy goes.
  if (!FsyncPath(strArchive, O_RDONLY)) {
    strError = "the archive could not be flushed to disk: " + std::string(std::strerror(errno));
    unlink(strArchive.c_str());
    return false;
  }
  // ENOENT is accepted: the file is already gone, and the archive holds its rows.
  if (unlink(strDbPath.c_str()) != 0 && errno != ENOENT) {
    strError = "the archived file could not be removed: " + std::string(std::strerror(errno));
    unlink(strArchive.c_str());
    return false;
  }
  // Companions are removed best-effort, with their errors ignored.
  for (const char* szTail : kDbCompanions) unlink((strDbPath + szTail).c_str());
  strError.clear();
  // A folder that cannot be flushed is reported in strError, but the archive stands, so the result
  // stays true.
  if (!FsyncPath(strFolder, O_RDONLY | O_DIRECTORY)) {
    strError = "the folder " + strFolder +
               " could not be flushed to disk: " + std::string(std::strerror(errno));
  }
  return true;
}

// A byte-wise xor-then-multiply hash, printed as 16 lowercase hex digits with the most significant
// nibble first. The same text always gives the same key, which FindDumpArchive matches against
// side records.
std::string CDbFolderFiles::CrashKeyOf(const std::string& strCrashText) {
  uint64_t nHash = 1469598103934665603ull;
  for (const unsigned char ch : strCrashText) {
    nHash ^= ch;
    nHash *= 1099511628211ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string strOut(16, '0');
  for (int i = 15; i >= 0; --i, nHash >>= 4) strOut[static_cast<size_t>(i)] = kHex[nHash & 0xf];
  return strOut;
}

bool CDbFolderFiles::LinkDumpArchive(const std::string& strArchivePath, const std::string& strKey,
                                     bool blnSent) {
  const std::string strText =
      "{\"crash\":\"" + strKey + "\",\"sent\":" + (blnSent ? "true" : "false") + "}";
  std::string strError;
  return WriteFileAtomically(strArchivePath + kCrashSuffix, strText, strError);
}

std::string CDbFolderFiles::FindDumpArchive(const std::string& strFolder,
                                            const std::string& strBaseName,
                                            const std::string& strKey) {
  const size_t nDot = strBaseName.rfind('.');
  const std::string strStem = nDot == std::string::npos ? strBaseName : strBaseName.substr(0, nDot);
  // Fresh names are taken in order; a few gaps (deleted archives) are passed over.
  int nMissing = 0;
  // Probes the base name first, then "<stem>_1.zip", "<stem>_2.zip" and so on, the names
  // ReserveFreshFile hands out. It stops after 16 missing names in a row, or after 10000 names.
  for (int n = 0; n < 10000 && nMissing < 16; ++n) {
    const std::string strPath =
        strFolder + "/" + (n == 0 ? strBaseName : strStem + "_" + std::to_string(n) + ".zip");
    if (!IsRegular(strPath)) {
      ++nMissing;
      continue;
    }
    nMissing = 0;
    std::string strFound;
    bool blnSent = false;
    // An archive with no readable side record, or with another key, is passed over.
    if (ReadSideRecord(strPath, strFound, blnSent) && strFound == strKey) return strPath;
  }
  return std::string();
}

std::vector<FolderBudgetEntry> CDbFolderFiles::Survey() const {
  CMutexLock lock(m_mutex);
  return SurveyLocked();
}

// Counts only the five kinds below, each with its companions' bytes. The result is sorted by kind
// in the enum's order, then oldest modification time, then name. That is the order in which
// EnforceBudget deletes.
std::vector<FolderBudgetEntry> CDbFolderFiles::SurveyLocked() const {
  std::vector<FolderBudgetEntry> vecOut;
  const std::vector<std::string> vecNames = ListNames(m_strFolder);
  const std::set<std::string> setNames(vecNames.begin(), vecNames.end());
  for (const std::string& strName : vecNames) {
    FolderBudgetEntry entry;
    entry.kind = Classify(strName, setNames.count(strName + kRecordSuffix) != 0);
    switch (entry.kind) {
      case FolderFileKind::kUnreadable:
      case FolderFileKind::kArchive:
      case FolderFileKind::kDumpArchive:
      case FolderFileKind::kNeverUploaded:
      case FolderFileKind::kPending:
        break;
      default:
        continue;
    }
    // An entry that is not a regular file is left out.
    if (!StatFile(PathOf(strName), entry.nBytes, entry.tModified)) continue;
    entry.strName = strName;
    // A dump archive with a readable side record carries that record's size. An unsent crash is
    // listed as kPending, so the budget's pending rules apply to it.
    if (entry.kind == FolderFileKind::kDumpArchive) {
      std::string strKey;
      bool blnSent = false;
      if (ReadSideRecord(PathOf(strName), strKey, blnSent)) {
        int64_t nBytes = 0, tModified = 0;
        if (StatFile(PathOf(strName + kCrashSuffix), nBytes, tModified)) entry.nBytes += nBytes;
        entry.vecCompanions.push_back(strName + kCrashSuffix);
        // The crash is not sent yet: its archive waits like a pending file.
        if (!blnSent) entry.kind = FolderFileKind::kPending;
      }
    }
    if (IsRotatedDbName(strName)) {
      for (const char* szTail : {"-wal", "-shm", "-journal", ".pending", ".pending.tmp"}) {
        int64_t nBytes = 0, tModified = 0;
        if (StatFile(PathOf(strName + szTail), nBytes, tModified)) {
          entry.vecCompanions.push_back(strName + szTail);
          entry.nBytes += nBytes;
        }
      }
    }
    vecOut.push_back(std::move(entry));
  }
  std::sort(vecOut.begin(), vecOut.end(),
            [](const FolderBudgetEntry& a, const FolderBudgetEntry& b) {
              if (a.kind != b.kind) return a.kind < b.kind;
              if (a.tModified != b.tModified) return a.tModified < b.tModified;
              return a.strName < b.strName;
            });
  return vecOut;
}

// Callers hold the lock. The result is false only when the main file cannot be removed for a
// reason other than its absence. The removals of companions are best-effort.
bool CDbFolderFiles::RemoveWithCompanions(const std::string& strName) {
  // The file goes first: a record left without its file is removed at the next start, a
  // file left without its record would count as never uploaded.
  if (unlink(PathOf(strName).c_str()) != 0 && errno != ENOENT) return false;
  // For names other than dump archives, this unlink only meets ENOENT.
  unlink(PathOf(strName + kCrashSuffix).c_str());  // a dump archive's side record
  if (IsRotatedDbName(strName)) {
    for (const char* szTail : {"-wal", "-shm", "-journal", ".pending", ".pending.tmp"}) {
      unlink(PathOf(strName + szTail).c_str());
    }
  }
  m_mapRotated.erase(strName);
  m_vecUnreadable.erase(std::remove(m_vecUnreadable.begin(), m_vecUnreadable.end(), strName),
                        m_vecUnreadable.end());
  FreeNumberOf(strName);
  return true;
}

// Deletes entries in survey order until the folder fits. For example, with a budget of 100 and
// entries of 40 (archive), 30 (attempted pending) and 50 (newest pending), deleting the archive
// leaves 80, and the loop stops there.
CDbFolderFiles::BudgetResult CDbFolderFiles::EnforceBudget(int64_t nMaxBytes) {
  CMutexLock lock(m_mutex);
  BudgetResult result;
  const std::vector<FolderBudgetEntry> vecEntries = SurveyLocked();
  for (const FolderBudgetEntry& e : vecEntries) result.nBytesBefore += e.nBytes;
  result.nBytesAfter = result.nBytesBefore;
  // A budget of zero or less is stored as 0 and deletes nothing. Only the usage is refreshed.
  m_nDiskBudget = nMaxBytes > 0 ? nMaxBytes : 0;
  m_nDiskUsage = result.nBytesBefore;
  if (nMaxBytes <= 0) return result;
  // The newest pending file is the one the next pass needs most; it always stays.
  const FolderBudgetEntry* pNewestPending = nullptr;
  for (const FolderBudgetEntry& e : vecEntries) {
    // Sorted oldest first; rotated files only (an unsent dump archive sorts with them).
    if (e.kind == FolderFileKind::kPending && IsRotatedDbName(e.strName)) pNewestPending = &e;
  }
  bool blnKeptUnattempted = false;
  for (const FolderBudgetEntry& e : vecEntries) {
    if (result.nBytesAfter <= nMaxBytes) break;
    if (m_mapClaims.count(e.strName)) {
      LogLine("CDiskBudget: kept " + PathOf(e.strName) + " (in use by a pass)");
      continue;
    }
    if (e.kind == FolderFileKind::kPending && IsRotatedDbName(e.strName)) {
      // The newest pending rotated file is skipped every time, whatever its size.
      if (&e == pNewestPending) continue;
      auto it = m_mapRotated.find(e.strName);
      bool blnAttempted = it != m_mapRotated.end() && it->second.blnAttempted;
      if (it == m_mapRotated.end()) {
        // Not loaded (a folder surveyed without Load): its record says.
        PendingRecord record;
        blnAttempted = ReadPendingRecord(PathOf(e.strName), record) && record.nAttempts > 0;
      }
      // A pending file that has never been tried is kept. The flag adds the reason to the
      // over-budget line.
      if (!blnAttempted) {
        blnKeptUnattempted = true;
        continue;
      }
    }
    // A file that cannot be removed is logged and skipped. Its bytes still count against the
    // budget.
    if (!RemoveWithCompanions(e.strName)) {
      LogLine("CDiskBudget: cannot delete " + PathOf(e.strName) + ": " + std::strerror(errno));
      continue;
    }
    result.nBytesAfter -= e.nBytes;
    result.vecDeleted.push_back(e.strName);
    ++m_nDeletedByBudget;
    LogLine("CDiskBudget: deleted " + std::string(FolderFileKindText(e.kind)) + " " +
            PathOf(e.strName) + " (" + std::to_string(e.nBytes) + " bytes; folder now " +
            std::to_string(result.nBytesAfter) + " of " + std::to_string(nMaxBytes) + " bytes)");
  }
  m_nDiskUsage = result.nBytesAfter;
  if (result.nBytesAfter > nMaxBytes) {
    LogLine("CDiskBudget: still over budget: " + std::to_string(result.nBytesAfter) + " of " +
            std::to_string(nMaxBytes) + " bytes" +
            (blnKeptUnattempted ? " (pending files wait for their first upload attempt)" : ""));
  }
  return result;
}

namespace {

bool EndsWithDbNoCase(const std::string& strName) {
  // Matches ".db" in any case, for example "X.DB".
  return strName.size() >= 3 && Lower(strName.substr(strName.size() - 3)) == ".db";
}

// Depth-first; links are not followed, so a link cannot lead out of the folder.
void CollectDb(const std::string& strFolder, const std::string& strPrefix,
               std::vector<std::string>& vecOut, int nDepth) {
  // Recursion stops below 32 levels of nesting.
  if (nDepth > 32) return;
  for (const std::string& strName : ListNames(strFolder)) {
    const std::string strPath = strFolder + "/" + strName;
    struct stat st {};
    // lstat reports a link as a link, so links to directories and to files alike are skipped.
    if (lstat(strPath.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectDb(strPath, strPrefix + strName + "/", vecOut, nDepth + 1);
    } else if (S_ISREG(st.st_mode) && EndsWithDbNoCase(strName)) {
      vecOut.push_back(strPrefix + strName);
    }
  }
}

// Counts calendar months in local time and ignores the day. For example, Jan 31 to Feb 1 gives 1,
// and Feb 1 to Feb 28 gives 0.
int32_t MonthsBetween(int64_t tNow, int64_t tFile) {
  std::tm tmNow{}, tmFile{};
  const std::time_t n = static_cast<std::time_t>(tNow), f = static_cast<std::time_t>(tFile);
  localtime_r(&n, &tmNow);
  localtime_r(&f, &tmFile);
  return (tmNow.tm_year - tmFile.tm_year) * 12 + (tmNow.tm_mon - tmFile.tm_mon);
}

}  // namespace

// Deletes each regular ".db" at any depth whose age in months reaches nKeepMonths. For example,
// with 3, a file last written in March goes in June, and a file from May stays. A file with the
// live name is skipped in any folder and any case, and so is a claimed file.
int CDbFolderFiles::RunRetention(int32_t nKeepMonths, int64_t tNow) {
  CMutexLock lock(m_mutex);
  std::vector<std::string> vecRelative;
  CollectDb(m_strFolder, std::string(), vecRelative, 0);
  int nDeleted = 0;
  for (const std::string& strRelative : vecRelative) {
    const std::string strName = strRelative.substr(strRelative.rfind('/') + 1);
    if (Lower(strName) == Lower(kLiveDbName)) continue;
    // Claims are keyed by name, so only a top-level file's relative path can match one.
    if (m_mapClaims.count(strRelative)) continue;  // a pass reads it
    const std::string strPath = PathOf(strRelative);
    int64_t nBytes = 0, tModified = 0;
    if (!StatFile(strPath, nBytes, tModified)) continue;
    if (MonthsBetween(tNow, tModified) < nKeepMonths) continue;
    if (unlink(strPath.c_str()) != 0) continue;
    ++nDeleted;
    // A log left beside a deleted file would be read into the next file that takes its
    // name (rotation reuses the smallest free name) as if it were its own; the record
    // goes with its file.
    for (const char* szTail : {"-wal", "-shm", "-journal", ".pending", ".pending.tmp"}) {
      unlink((strPath + szTail).c_str());
    }
    m_mapRotated.erase(strRelative);
    // Only top-level names are rotation names of this folder, so only they release a number.
    if (strRelative.find('/') == std::string::npos) FreeNumberOf(strRelative);
  }
  return nDeleted;
}

FolderStatus CDbFolderFiles::GetStatus() const {
  FolderStatus status;
  // Pending records are gathered before the lock below is taken, since GetPendingPaths and
  // GetRecord each take it themselves. A record dropped between the two calls is simply skipped.
  for (const std::string& strPath : GetPendingPaths()) {
    PendingRecord record;
    if (GetRecord(strPath.substr(strPath.rfind('/') + 1), record)) {
      status.vecPending.push_back(record);
    }
  }
  CMutexLock lock(m_mutex);
  status.vecRecentUploads = m_vecRecent;
  status.nDiskUsage = m_nDiskUsage;
  status.nDiskBudget = m_nDiskBudget;
  status.nDeletedByBudget = m_nDeletedByBudget;
  status.vecUnreadable = m_vecUnreadable;
  return status;
}
