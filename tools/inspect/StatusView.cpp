// The status view of the inspector.
#include "tools/inspect/StatusView.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "document/ElementText.h"
#include "foundation/FileHandles.h"
#include "foundation/SafeOpen.h"
#include "store/DbFolderFiles.h"

namespace {

// The pid runs and, where /proc tells, runs logsysd: a pid the system gave to another
// program after the service died is not the service.
bool PidRuns(long long nPid) {
  // Zero, negative values and values past the 32-bit signed range are refused before the cast to
  // pid_t, so kill never receives 0 or -1, which would address a process group or every process
  // rather than one pid.
  if (nPid <= 0 || nPid > 0x7fffffff) return false;
  // Signal 0 only asks whether the process exists; EPERM means it exists under another user, so it
  // still counts as running.
  if (kill(static_cast<pid_t>(nPid), 0) != 0 && errno != EPERM) return false;
  std::ifstream comm("/proc/" + std::to_string(nPid) + "/comm");
  std::string strName;
  // Any failure to open or read the comm file leaves the kill answer standing, so the pid alone
  // decides.
  if (!comm || !std::getline(comm, strName)) return true;  // no /proc: the pid is all we know
  return strName == "logsysd";
}

// A missing key and a non-string value both give an empty string, so callers cannot tell an absent
// text from an empty one.
std::string Text(const rapidjson::Value& obj, const char* szKey) {
  auto it = obj.FindMember(szKey);
  if (it == obj.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

long long Number(const rapidjson::Value& obj, const char* szKey) {
  auto it = obj.FindMember(szKey);
  // A missing key, a double such as 5.0, or an integer beyond int64 all give 0.
  if (it == obj.MemberEnd() || !it->value.IsInt64()) return 0;
  return it->value.GetInt64();
}

bool Has(const rapidjson::Value& obj, const char* szKey) {
  // True for a member of any type, null included.
  return obj.FindMember(szKey) != obj.MemberEnd();
}

const rapidjson::Value* Array(const rapidjson::Value& obj, const char* szKey) {
  auto it = obj.FindMember(szKey);
  // Null for a missing member or one that is not an array, so callers loop only behind a pointer
  // test.
  return it != obj.MemberEnd() && it->value.IsArray() ? &it->value : nullptr;
}

// "YYYY-MM-DD HH:MM:SS (unix N)" in local time, or szNone for 0.
std::string When(long long tValue, const char* szNone) {
  if (tValue <= 0) return szNone;
  const std::time_t t = static_cast<std::time_t>(tValue);
  std::tm tmLocal{};
  // "?" stays when localtime_r fails, giving "? (unix N)"; the 19-character date form fits the
  // 32-byte buffer.
  char szBuf[32] = "?";
  if (localtime_r(&t, &tmLocal)) std::strftime(szBuf, sizeof(szBuf), "%Y-%m-%d %H:%M:%S", &tmLocal);
  return std::string(szBuf) + " (unix " + std::to_string(tValue) + ")";
}

std::string Pad(const std::string& s, size_t n) {
  // Always leaves at least one space after the text: Pad("abc", 5) gives "abc  ", and
  // Pad("abcdef", 5) gives "abcdef ", so an overlong value still stays apart from the next column.
  return s.size() >= n ? s + " " : s + std::string(n - s.size(), ' ');
}

// The server's answer code of a refusal, a number or a text; "?" when absent.
std::string CodeText(const rapidjson::Value& obj) {
  auto it = obj.FindMember("code");
  if (it == obj.MemberEnd()) return "?";
  if (it->value.IsInt64()) return std::to_string(it->value.GetInt64());
  // A code that is a double or an unsigned value beyond int64 falls through to "?".
  if (it->value.IsString()) return std::string(it->value.GetString(), it->value.GetStringLength());
  return "?";
}

// A pending upload failed when a pass was tried on it and did not finish, or a failure
// is recorded; a file rotated a moment ago and not yet tried is not failing.
bool PendingFailed(const rapidjson::Value& p) {
  // A non-object entry never counts; attempts of 0 with an empty lastError is a file not yet
  // tried.
  return p.IsObject() && (Number(p, "attempts") > 0 || !Text(p, "lastError").empty());
}

// Counts the nesting while the reader walks the text; stops it past the bound.
struct DepthBound : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthBound> {
  int nDepth = 0;
  bool blnTooDeep = false;
  // Every scalar event returns true, so only nesting can stop the walk.
  bool Default() { return true; }
  bool Open() {
    // With a bound of N, the (N+1)-th nested opening sets the flag and returns false, which makes
    // the reader stop with an error; the flag tells this stop apart from a syntax error.
    blnTooDeep = ++nDepth > kMaxElementDepth;
    return !blnTooDeep;
  }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return --nDepth, true; }
  bool EndArray(rapidjson::SizeType) { return --nDepth, true; }
};

// The age of the file says whether its figures can be trusted: a service that cannot
// write its folder (a full disk) holds messages the file does not show. A file of an older
// service carries no "writtenAt" and is not judged by age.
void JudgeAge(const rapidjson::Value& doc, int64_t tNow, std::vector<std::string>& vecReasons) {
  auto it = doc.FindMember("writtenAt");
  // Only an integer "writtenAt" is judged; a missing or non-integer one is treated as the file of
  // an older service.
  if (it == doc.MemberEnd() || !it->value.IsInt64()) return;
  int64_t nRefresh = Number(doc, "refreshSeconds");
  // A missing, zero or negative "refreshSeconds" falls back to kDefaultStatusRefreshSeconds.
  if (nRefresh <= 0) nRefresh = kDefaultStatusRefreshSeconds;
  const int64_t nAge = tNow - it->value.GetInt64();
  // Example: writtenAt 1000, now 1100, refresh 60 gives an age of 100, which is over 60, so one
  // reason is added; an age of exactly 60 passes.
  if (nAge <= nRefresh) return;  // a clock set back gives a negative age: no judgement
  vecReasons.push_back("status.json was last written " + CountOf(nAge, "second", "seconds") +
                       " ago, though the running service rewrites it at least every " +
                       CountOf(nRefresh, "second", "seconds") +
                       ": it cannot write to its folder (a full disk?), so messages may be "
                       "held in memory that the figures below do not show");
}

const char* VerdictText(StatusVerdict verdict) {
  switch (verdict) {
    case StatusVerdict::kHealthy:
      return "running, nothing failing";
    case StatusVerdict::kDegraded:
      return "running, but degraded";
    case StatusVerdict::kNotRunning:
      return "not running";
    case StatusVerdict::kUnreadable:
      return "status cannot be read";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "?";
}

}  // namespace

std::string CountOf(long long nCount, const char* szSingular, const char* szPlural) {
  // Only exactly 1 takes the singular: 0 and -1 take the plural.
  return std::to_string(nCount) + " " + (nCount == 1 ? szSingular : szPlural);
}

std::string BytesForPeople(long long nBytes) {
  // Negative sizes also land here and print as bytes, e.g. "-5 bytes".
  if (nBytes < 1024) return CountOf(nBytes, "byte", "bytes");
  const char* szUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double dbl = static_cast<double>(nBytes) / 1024;
  size_t i = 0;
  // The value is divided until it is under 1024 or the unit is TiB, so a larger size prints as
  // thousands of TiB. Examples: 1536 gives "1.5 KiB", and 268435456 gives "256 MiB".
  while (dbl >= 1024 && i + 1 < std::size(szUnits)) {
    dbl /= 1024;
    ++i;
  }
  char szBuf[32];
  // One decimal below 10, none from 10 upward: 10240 bytes prints "10 KiB".
  std::snprintf(szBuf, sizeof(szBuf), dbl < 10 ? "%.1f %s" : "%.0f %s", dbl, szUnits[i]);
  return szBuf;
}

bool ReadStatusFile(const std::string& strFolder, std::string& strText, std::string& strError) {
  const std::string strPath = strFolder + "/status.json";
  // The service writes a regular file: a link is not followed, a FIFO not waited on.
  UniqueFd fd(OpenRegularFile(strPath, O_RDONLY));
  if (fd.Get() < 0) {
    // errno is read right after the failed open: ELOOP and EINVAL are reported as "not a regular
    // file", and any other code as its strerror text.
    strError = strPath + ": " +
               (errno == ELOOP || errno == EINVAL ? std::string("not a regular file")
                                                  : std::string(std::strerror(errno))) +
               " (the service writes it at start)";
    return false;
  }
  // One byte past the bound tells a file that is too large, whatever fstat said before it
  // grew.
  strText.assign(kMaxStatusBytes + 1, '\0');
  size_t nRead = 0;
  // Short reads accumulate until the buffer is full or read returns 0 at the end of the file;
  // EINTR retries without losing the bytes already read.
  while (nRead < strText.size()) {
    const ssize_t n = read(fd.Get(), &strText[nRead], strText.size() - nRead);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      strError = strPath + ": cannot be read: " + std::strerror(errno);
      strText.clear();
      return false;
    }
    if (n == 0) break;
    nRead += static_cast<size_t>(n);
  }
  // A file of exactly kMaxStatusBytes is accepted; only one that filled the extra byte fails.
  if (nRead > kMaxStatusBytes) {
    strError = strPath + ": larger than " + std::to_string(kMaxStatusBytes) + " bytes";
    strText.clear();
    return false;
  }
  // Trims the zero padding back to the bytes actually read.
  strText.resize(nRead);
  return true;
}

bool ParseStatusJson(const std::string& strJson, rapidjson::Document& doc, std::string& strError) {
  {
    // This first pass builds nothing, so deeply nested text is refused before the document
    // allocates for it. A syntax error here is ignored, because the second parse reports it.
    DepthBound bound;
    rapidjson::MemoryStream ms(strJson.data(), strJson.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
    rapidjson::Reader reader;
    reader.Parse<rapidjson::kParseIterativeFlag>(in, bound);
    if (bound.blnTooDeep) {
      strError = "status.json nests deeper than " + std::to_string(kMaxElementDepth) +
                 " levels: it is not the service's";
      return false;
    }
  }
  // Also iterative; it fills doc only after the depth bound has held.
  doc.Parse<rapidjson::kParseIterativeFlag>(strJson.c_str(), strJson.size());
  // A top-level array or scalar is refused just like broken text.
  if (doc.HasParseError() || !doc.IsObject()) {
    strError = "status.json is not a JSON object";
    return false;
  }
  auto itPid = doc.FindMember("pid");
  auto itState = doc.FindMember("state");
  // Only these two members are required; every other figure is optional and read with defaults.
  if (itPid == doc.MemberEnd() || !itPid->value.IsInt64() || itState == doc.MemberEnd() ||
      !itState->value.IsString()) {
    strError = "status.json lacks the \"pid\" and \"state\" every status of the service has";
    return false;
  }
  return true;
}

std::vector<std::string> ListUnreadableFiles(const std::string& strFolder) {
  std::vector<std::string> vecNames;
  std::error_code ec;
  std::filesystem::directory_iterator it(strFolder, ec);
  // An iteration error ends the loop with the names found so far; a folder that cannot be opened
  // gives an empty list.
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // The folder's owner decides which names are the service's unreadable files.
    const std::string strName = it->path().filename().string();
    // The decision is left to the folder's classifier, not to a suffix test here.
    if (CDbFolderFiles::Classify(strName, false) == FolderFileKind::kUnreadable) {
      vecNames.push_back(strName);
    }
  }
  // Sorted so the output does not depend on directory order.
  std::sort(vecNames.begin(), vecNames.end());
  return vecNames;
}

StatusJudgement JudgeStatus(const std::string& strJson,
                            const std::vector<std::string>& vecUnreadableInFolder,
                            PidCheck fnIsRunning, int64_t tNow) {
  StatusJudgement j;
  rapidjson::Document doc;
  std::string strError;
  // The verdict keeps its kUnreadable default, with the parse reason as the only reason.
  if (!ParseStatusJson(strJson, doc, strError)) {
    j.vecReasons.push_back(strError);
    return j;
  }
  const long long nPid = Number(doc, "pid");
  // A normal stop is believed without checking the pid.
  if (Text(doc, "state") == "stopped") {
    j.verdict = StatusVerdict::kNotRunning;
    j.vecReasons.push_back("the service stopped normally");
    return j;
  }
  // A null fnIsRunning selects PidRuns, while a caller can pass its own check.
  if (!(fnIsRunning ? fnIsRunning : PidRuns)(nPid)) {
    j.verdict = StatusVerdict::kNotRunning;
    j.vecReasons.push_back("process " + std::to_string(nPid) +
                           " runs no more: the service ended without a normal stop");
    return j;
  }
  // Starts healthy and turns degraded only if a check below adds a reason, so a healthy verdict
  // always has no reasons.
  j.verdict = StatusVerdict::kHealthy;
  // A tNow of 0 or below means the current clock.
  JudgeAge(doc, tNow > 0 ? tNow : static_cast<int64_t>(std::time(nullptr)), j.vecReasons);
  if (const rapidjson::Value* pPending = Array(doc, "pendingUploads")) {
    for (const rapidjson::Value& p : pPending->GetArray()) {
      if (!PendingFailed(p)) continue;
      const std::string strError = Text(p, "lastError");
      // Example reason: "the upload of a.db failed: timeout; it waits for a retry"; with no
      // recorded error, the part after the colon is left out.
      j.vecReasons.push_back("the upload of " + Text(p, "file") + " failed" +
                             (strError.empty() ? std::string() : ": " + strError) +
                             "; it waits for a retry");
    }
  }
  const long long nHeld = Number(doc, "heldMessages");
  if (nHeld > 0) {
    j.vecReasons.push_back(CountOf(nHeld, "message is", "messages are") +
                           " held in memory: the database cannot be written");
  }
  // The folder listing is merged with the status's own list, then sorted and de-duplicated, so a
  // file named in both gives one reason.
  std::vector<std::string> vecUnreadable = vecUnreadableInFolder;
  if (const rapidjson::Value* pList = Array(doc, "unreadableFiles")) {
    for (const rapidjson::Value& v : pList->GetArray()) {
      if (v.IsString()) vecUnreadable.emplace_back(v.GetString(), v.GetStringLength());
    }
  }
  std::sort(vecUnreadable.begin(), vecUnreadable.end());
  vecUnreadable.erase(std::unique(vecUnreadable.begin(), vecUnreadable.end()), vecUnreadable.end());
  for (const std::string& strName : vecUnreadable) {
    j.vecReasons.push_back(strName + " cannot be read and will never be uploaded");
  }
  if (!j.vecReasons.empty()) j.verdict = StatusVerdict::kDegraded;
  return j;
}

bool RenderStatusText(const std::string& strJson, std::string& strOut, std::string& strError,
                      PidCheck fnIsRunning, const std::vector<std::string>& vecUnreadableInFolder,
                      int64_t tNow) {
  rapidjson::Document doc;
  // A text that is not a status returns false here before anything is rendered; JudgeStatus parses
  // the same text again by itself.
  if (!ParseStatusJson(strJson, doc, strError)) return false;
  const StatusJudgement judgement =
      JudgeStatus(strJson, vecUnreadableInFolder, fnIsRunning, tNow);
  const long long nPid = Number(doc, "pid");
  const std::string strState = Text(doc, "state");
  std::string strProcess = std::to_string(nPid);
  // The process note follows the state first, then the verdict. A kUnreadable verdict cannot occur
  // past the parse above, so the else branch is only the dead-pid case.
  if (strState == "stopped") {
    strProcess += " (stopped normally)";
  } else if (judgement.verdict != StatusVerdict::kNotRunning) {
    strProcess += " (running)";
  } else {
    strProcess +=
        " (no longer running: it ended without a normal stop, so the figures below "
        "are from its last write)";
  }
  strOut = "Service status: " + std::string(VerdictText(judgement.verdict)) + " (exit status " +
           std::to_string(static_cast<int>(judgement.verdict)) + ")\n";
  // Reasons are listed only when degraded; for a service that is not running, the process line
  // gives the cause.
  if (judgement.verdict == StatusVerdict::kDegraded) {
    for (const std::string& strReason : judgement.vecReasons) strOut += "  - " + strReason + "\n";
  }
  strOut += "\n";
  auto line = [&](const char* szLabel, const std::string& strValue) {
    // Labels are padded to 44 columns, so the values line up.
    strOut += "  " + Pad(szLabel, 44) + strValue + "\n";
  };
  line("Process id", strProcess);
  line("State written by the service", strState.empty() ? "-" : strState);
  line("Version", Text(doc, "version"));
  line("Started", When(Number(doc, "startedAt"), "unknown"));
  if (Has(doc, "writtenAt")) line("This status written", When(Number(doc, "writtenAt"), "unknown"));
  line("Texts waiting for the worker", std::to_string(Number(doc, "queueLength")));
  line("Messages stored in this run", std::to_string(Number(doc, "storedMessages")));
  line("Messages held (database not writable)", std::to_string(Number(doc, "heldMessages")));
  line("Last upload that succeeded", When(Number(doc, "lastUploadOk"), "none yet"));
  const std::string strLastError = Text(doc, "lastError");
  line("Last upload error", strLastError.empty() ? "none" : strLastError);
  if (Has(doc, "diskUsage")) {
    std::string strDisk = BytesForPeople(Number(doc, "diskUsage"));
    // The budget is added only when it is positive.
    if (Number(doc, "diskBudget") > 0) {
      strDisk += " of " + BytesForPeople(Number(doc, "diskBudget")) + " (\"MaxDiskUsage\")";
    }
    line("Disk used by rotated files and archives", strDisk);
  }
  if (Has(doc, "deletedByBudget")) {
    line("Files deleted to keep within the budget", std::to_string(Number(doc, "deletedByBudget")));
  }

  const rapidjson::Value* pPending = Array(doc, "pendingUploads");
  // A missing pendingUploads array shows a count of 0 and "none".
  const size_t nPending = pPending ? pPending->Size() : 0;
  strOut += "\nFiles waiting for upload (" + std::to_string(nPending) + ")\n";
  if (nPending == 0) {
    strOut += "  none\n";
  } else {
    strOut +=
        "  " + Pad("File", 20) + Pad("Passes tried", 14) + Pad("Next retry", 40) + "Last error\n";
    for (const rapidjson::Value& p : pPending->GetArray()) {
      // Non-object entries are skipped but still counted in the heading's number.
      if (!p.IsObject()) continue;
      const std::string strError = Text(p, "lastError");
      strOut += "  " + Pad(Text(p, "file"), 20) + Pad(std::to_string(Number(p, "attempts")), 14) +
                Pad(When(Number(p, "nextRetryAt"), "none planned"), 40) +
                (strError.empty() ? "-" : strError) + "\n";
    }
  }
  // The whole section is left out when the array is absent, unlike the pending list, which always
  // shows.
  if (const rapidjson::Value* pRecent = Array(doc, "recentUploads")) {
    strOut += "\nRecent uploads, newest first (" + std::to_string(pRecent->Size()) + ")\n";
    if (pRecent->Empty()) strOut += "  none\n";
    for (const rapidjson::Value& u : pRecent->GetArray()) {
      if (!u.IsObject()) continue;
      std::string strOutcome = Text(u, "outcome");
      // Example: "refused by the server (code 413)".
      if (strOutcome == "refused") strOutcome += " by the server (code " + CodeText(u) + ")";
      strOut +=
          "  " + Pad(Text(u, "file"), 20) + Pad(strOutcome, 34) + When(Number(u, "at"), "-") + "\n";
    }
  }
  return true;
}
