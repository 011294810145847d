// Moving database files without losing a committed row: settling a leftover "-wal" into
// its file, renaming a file with its log, and the one rotation of the live file.
#include "store/DbFileMover.h"

#include "store/DbFolderFiles.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/FileHandles.h"
#include "foundation/FileSystem.h"
#include "foundation/SafeOpen.h"
#include "store/PendingUpload.h"
#include "store/SqliteMgr.h"
#include "store/SqliteSaveMgr.h"

bool CDbFileMover::SettleDbFile(const WideText& strPath) {
  std::string strFile = strPath.ToUtf8String();
  std::string strWal = strFile + "-wal";
  if (!StatFinds(strWal)) return true;
  if (!StatFinds(strFile)) {
    // A "-wal" without its file belongs to nothing: it must never meet a fresh file.
    ::unlink(strWal.c_str());
    ::unlink((strFile + "-shm").c_str());
    return !StatFinds(strWal);
  }
  sqlite3* pRaw = nullptr;
  int nResult = sqlite3_open_v2(strFile.c_str(), &pRaw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb pDb(pRaw);
  if (nResult == SQLITE_OK) {
    // Reading the schema replays the "-wal"; the checkpoint copies it into the file and the
    // close of this last connection deletes it. A reader's snapshot holds the checkpoint
    // back: wait a little for it, never for long.
    // (The pragma, unlike sqlite3_wal_checkpoint_v2, reads the schema first, which is what
    // puts a fresh connection into WAL mode.)
    sqlite3_busy_timeout(pDb.get(), kCheckpointBusyMs);
    sqlite3_exec(pDb.get(), "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  }
  pDb.reset();
  bool blnSettled = !StatFinds(strWal);
  if (!blnSettled) m_log.WriteLog(WideText(L"CDbFileMover::SettleDbFile: -wal remains ") + strPath);
  return blnSettled;
}

int64_t CDbFileMover::LogBytes(const std::string& strPath) {
  struct stat st {};
  if (::lstat((strPath + "-wal").c_str(), &st) != 0) return 0;
  // Anything but a regular file at the log's name counts as holding frames: it is not
  // ours to judge or delete.
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : INT64_MAX;
}

bool CDbFileMover::FoldLogIntoFile(const std::string& strPath, std::string& strReason,
                                   int nBusyMs) {
  strReason.clear();
  struct stat st {};
  if (::lstat((strPath + "-wal").c_str(), &st) != 0) return true;  // nothing to fold
  if (::lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    strReason = "its log lies beside no regular file";
    return false;
  }
  sqlite3* pRaw = nullptr;
  const int nOpen = sqlite3_open_v2(strPath.c_str(), &pRaw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteDb pDb(pRaw);
  if (nOpen != SQLITE_OK) {
    strReason = std::string("cannot be opened: ") + (pDb ? sqlite3_errmsg(pDb.get()) : "no memory");
    return false;
  }
  // A reader's snapshot holds the checkpoint back: the busy handler waits for it up to
  // nBusyMs, never longer. The pragma reads the schema first, which is what puts a fresh
  // connection into WAL mode and replays the log.
  sqlite3_busy_timeout(pDb.get(), nBusyMs);
  sqlite3_stmt* pRawStmt = nullptr;
  int nStep = sqlite3_prepare_v2(pDb.get(), "PRAGMA wal_checkpoint(TRUNCATE);", -1, &pRawStmt,
                                 nullptr);
  SqliteStmt pStmt(pRawStmt);
  // The row: busy (1 when a reader or writer kept it from completing), frames in the log,
  // frames folded.
  int nBusy = 1;
  if (nStep == SQLITE_OK) {
    nStep = sqlite3_step(pStmt.get());
    if (nStep == SQLITE_ROW) nBusy = sqlite3_column_int(pStmt.get(), 0);
  }
  if (nStep != SQLITE_ROW) {
    strReason = std::string("the checkpoint failed: ") + sqlite3_errmsg(pDb.get());
  } else if (nBusy != 0) {
    strReason = "a reader still holds a snapshot of it";
  }
  pStmt.reset();
  // Closing the last connection removes the emptied log; another connection keeps it, empty.
  pDb.reset();
  const int64_t nLeft = LogBytes(strPath);
  if (strReason.empty() && nLeft > 0) {
    strReason = "its log still holds " + std::to_string(nLeft) + " bytes";
  }
  return strReason.empty();
}

bool CDbFileMover::IsFreeDbName(const WideText& strPath) {
  const std::string strFile = strPath.ToUtf8String();
  return !StatFinds(strFile) && !StatFinds(strFile + "-wal") && !StatFinds(strFile + "-shm");
}

bool CDbFileMover::MoveDbFile(const WideText& strFrom, const WideText& strTo) {
  const std::string strSrc = strFrom.ToUtf8String();
  const std::string strDst = strTo.ToUtf8String();
  if (!StatFinds(strSrc) || !IsFreeDbName(strTo)) return false;
  SettleDbFile(strFrom);
  if (std::rename(strSrc.c_str(), strDst.c_str()) != 0) return false;
  // Nothing writes the file between the settle and here: the worker owns it.
  if (!StatFinds(strSrc + "-wal")) return true;
  // A reader's snapshot kept committed pages in the "-wal". SQLite applies "<name>-wal"
  // to "<name>", so the log travels with the file; left behind, the next Open would delete
  // it as stale.
  if (std::rename((strSrc + "-wal").c_str(), (strDst + "-wal").c_str()) != 0) {
    if (std::rename(strDst.c_str(), strSrc.c_str()) != 0)
      m_log.WriteLog(WideText(L"CDbFileMover::MoveDbFile: cannot move back ") + strTo);
    m_log.WriteLog(WideText(L"CDbFileMover::MoveDbFile: -wal cannot follow ") + strFrom);
    return false;
  }
  // The "-shm" indexes that log; a reader that still maps it shares it with the next
  // opener of strTo. Without it SQLite rebuilds the index from the "-wal".
  const std::string strShm = strSrc + "-shm";
  if (StatFinds(strShm) && std::rename(strShm.c_str(), (strDst + "-shm").c_str()) != 0)
    ::unlink(strShm.c_str());
  m_log.WriteLog(WideText(L"CDbFileMover::MoveDbFile: -wal moved with the file ") + strTo);
  return true;
}

LiveFileRotation CDbFileMover::RotateLiveFile(const WideText& strFolder,
                                              const WideText& strRotatedName) {
  LiveFileRotation rotation;
  const WideText strLivePath = strFolder + WideText(L"/") + WideText::FromUtf8(CDbFolderFiles::kLiveDbName);
  {
    // Only a regular file is the live database: a link is not followed out of the folder,
    // and a FIFO under its name never holds the rotation waiting for a writer.
    UniqueFd hProbe(OpenRegularFile(strLivePath.ToUtf8String(), O_RDONLY));
    rotation.blnReadable = hProbe.Get() >= 0;
  }
  if (!rotation.blnReadable) return rotation;
  // Committed pages may still lie in a "-wal" beside the file (a run that was killed, a
  // reader holding a snapshot through the close): MoveDbFile folds them into the file or
  // moves the "-wal" with it.
  const WideText strStem =
      strFolder + WideText(L"/") + WideText::FromUtf8(CDbFolderFiles::kRotatedStem);
  WideText strRotated = strStem + WideText(L".db");
  const auto HasPendingRecord = [](const WideText& strPath) {
    std::error_code ec;
    return std::filesystem::exists(
        std::filesystem::symlink_status(PendingPathFor(strPath.ToUtf8String()), ec));
  };
  if (!strRotatedName.empty()) {
    strRotated = strFolder + WideText(L"/") + strRotatedName;  // its record may lie beside it
  } else {
    for (int n = 1; !IsFreeDbName(strRotated) || HasPendingRecord(strRotated); ++n) {
      strRotated = strStem + WideText(std::to_wstring(n)) + WideText(L".db");
    }
  }
  if (!MoveDbFile(strLivePath, strRotated)) {
    rotation.strRotated = strRotated;  // the name it was refused; see blnMoved
    rotation.blnMoved = false;
    return rotation;
  }
  // A rotated file's age counts from its rotation: a live database last written long ago
  // must not be taken for an old file by the retention pass that follows a rotation.
  utimensat(AT_FDCWD, strRotated.ToUtf8String().c_str(), nullptr, 0);
  rotation.strRotated = strRotated;
  rotation.blnMoved = true;
  return rotation;
}
