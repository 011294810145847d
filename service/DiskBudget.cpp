// The disk budget pass.
#include "service/DiskBudget.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/FileLease.h"
#include "foundation/WideText.h"
#include "store/SqliteSaveMgr.h"

namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::string& s, const char* szTail) {
  const size_t n = std::char_traits<char>::length(szTail);
  return s.size() >= n && s.compare(s.size() - n, n, szTail) == 0;
}
bool StartsWith(const std::string& s, const char* szHead) { return s.rfind(szHead, 0) == 0; }

// Size and change time of a regular file; false when it is not one (or is gone).
bool Stat(const std::string& strPath, int64_t& nBytes, int64_t& tModified) {
  struct stat st {};
  if (lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  nBytes = static_cast<int64_t>(st.st_size);
  tModified = static_cast<int64_t>(st.st_mtime);
  return true;
}

bool IsLeased(const std::string& strPath) {
  return CFileLease::IsLeased(WideText::FromUtf8(strPath));
}

}  // namespace

BudgetClass CDiskBudget::Classify(const std::string& strName, bool blnHasPending) {
  if (StartsWith(strName, CSqliteSaveMgr::kRotatedDbStem)) {
    if (EndsWith(strName, ".zip")) return BudgetClass::kDeliveredArchive;
    if (EndsWith(strName, ".db")) {
      return blnHasPending ? BudgetClass::kPending : BudgetClass::kNeverUploaded;
    }
    return BudgetClass::kNotCounted;  // companions go with their database
  }
  if (EndsWith(strName, ".zip")) return BudgetClass::kDumpArchive;
  return BudgetClass::kNotCounted;
}

const char* CDiskBudget::ClassText(BudgetClass cls) {
  switch (cls) {
    case BudgetClass::kDeliveredArchive:
      return "delivered archive";
    case BudgetClass::kDumpArchive:
      return "dump archive";
    case BudgetClass::kNeverUploaded:
      return "rotated file never uploaded";
    case BudgetClass::kPending:
      return "pending file";
    case BudgetClass::kNotCounted:
      break;
  }
  return "not counted";
}

std::vector<BudgetEntry> CDiskBudget::Survey(const std::string& strFolder) {
  std::vector<BudgetEntry> vecOut;
  std::error_code ec;
  for (fs::directory_iterator it(strFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string strName = it->path().filename().string();
    const std::string strPath = it->path().string();
    const bool blnDb = StartsWith(strName, CSqliteSaveMgr::kRotatedDbStem) && EndsWith(strName, ".db");
    int64_t nPendingBytes = 0, tPending = 0;
    const bool blnHasPending = blnDb && Stat(strPath + ".pending", nPendingBytes, tPending);
    BudgetEntry entry;
    entry.cls = Classify(strName, blnHasPending);
    if (entry.cls == BudgetClass::kNotCounted) continue;
    if (!Stat(strPath, entry.nBytes, entry.tModified)) continue;
    entry.strPath = strPath;
    if (blnDb) {
      for (const char* szTail : {"-wal", "-shm", "-journal", ".pending"}) {
        int64_t nBytes = 0, tModified = 0;
        if (Stat(strPath + szTail, nBytes, tModified)) {
          entry.vecExtra.push_back(strPath + szTail);
          entry.nBytes += nBytes;
        }
      }
    }
    vecOut.push_back(std::move(entry));
  }
  std::sort(vecOut.begin(), vecOut.end(), [](const BudgetEntry& a, const BudgetEntry& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.tModified != b.tModified) return a.tModified < b.tModified;
    return a.strPath < b.strPath;
  });
  return vecOut;
}

CDiskBudget::Result CDiskBudget::Enforce(const std::string& strFolder, int64_t nMaxBytes,
                                         const LogFn& fnLog) {
  Result result;
  const std::vector<BudgetEntry> vecEntries = Survey(strFolder);
  for (const BudgetEntry& e : vecEntries) result.nBytesBefore += e.nBytes;
  result.nBytesAfter = result.nBytesBefore;
  if (nMaxBytes <= 0) return result;
  auto log = [&](const std::string& strLine) {
    if (fnLog) fnLog(strLine);
  };
  for (const BudgetEntry& e : vecEntries) {
    if (result.nBytesAfter <= nMaxBytes) break;
    // A pass that reads the file (or its log) keeps it; it stays counted.
    bool blnLeased = IsLeased(e.strPath);
    for (const std::string& strExtra : e.vecExtra) blnLeased = blnLeased || IsLeased(strExtra);
    if (blnLeased) {
      log("CDiskBudget: kept " + e.strPath + " (in use by a pass)");
      continue;
    }
    // The database goes first: a ".pending" left without its file is harmless, a file
    // left without its ".pending" would count as never uploaded.
    std::error_code ec;
    const bool blnRemoved = fs::remove(e.strPath, ec);
    if (ec) {
      log("CDiskBudget: cannot delete " + e.strPath + ": " + ec.message());
      continue;
    }
    if (!blnRemoved) {
      // Gone meanwhile (retention by age runs beside this pass): no longer counted.
      result.nBytesAfter -= e.nBytes;
      continue;
    }
    for (const std::string& strExtra : e.vecExtra) {
      std::error_code ecExtra;
      fs::remove(strExtra, ecExtra);
    }
    result.nBytesAfter -= e.nBytes;
    result.vecDeleted.push_back(e.strPath);
    log("CDiskBudget: deleted " + std::string(ClassText(e.cls)) + " " + e.strPath + " (" +
        std::to_string(e.nBytes) + " bytes; folder now " + std::to_string(result.nBytesAfter) +
        " of " + std::to_string(nMaxBytes) + " bytes)");
  }
  if (result.nBytesAfter > nMaxBytes) {
    log("CDiskBudget: still over budget: " + std::to_string(result.nBytesAfter) + " of " +
        std::to_string(nMaxBytes) + " bytes");
  }
  return result;
}
