// The fault plan's SQLite VFS and journal calls: one counter, one decision per I/O call.
#include "store/FaultVfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace faultio {
namespace {

// Shared state of the fault plan, all guarded by the mutex: the mode, the call number where
// failing starts, how many calls have been counted, how many were failed, and the label of the
// first failed call.
struct Plan {
  std::mutex mutex;
  Mode mode = Mode::kOff;
  uint64_t nTarget = 0;
  uint64_t nCalls = 0;
  uint64_t nFailed = 0;
  std::string strFirstFailure;
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe, so every SQLite and journal call sees the same plan.
Plan& ThePlan() {
  static Plan plan;
  return plan;
}

// Counts one call; true when the plan fails it.
bool ShouldFail(const char* szWhat) {
  Plan& plan = ThePlan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  // In kOff the call is not counted at all, so CallCount stays where SetPlan left it.
  if (plan.mode == Mode::kOff) return false;
  const uint64_t n = ++plan.nCalls;
  const bool blnSqlite = std::strncmp(szWhat, "sqlite", 6) == 0;
  // With nTarget 5: kOnce fails only call 5; kDead fails call 5 and every call after it;
  // kDeadStore also fails from 5 on, but only calls labelled "sqlite…", so journal calls keep
  // counting and succeed.
  const bool blnFail = (plan.mode == Mode::kOnce && n == plan.nTarget) ||
                       (plan.mode == Mode::kDead && n >= plan.nTarget) ||
                       (plan.mode == Mode::kDeadStore && n >= plan.nTarget && blnSqlite);
  if (!blnFail) return false;
  // nFailed counts every failure, while only the label of the first one is kept.
  if (plan.nFailed++ == 0) plan.strFirstFailure = szWhat;
  return true;
}

// ---- the VFS ------------------------------------------------------------------------------
// A file of the wrapping VFS: its own sqlite3_file header, then the wrapped VFS's file in
// the same allocation (szOsFile covers both).
struct FaultFile {
  // Kept as the first member so the sqlite3_file pointer SQLite hands to each method can be cast
  // back to a FaultFile.
  sqlite3_file base;
  // Points just past this struct, into the extra bytes that szOsFile reserves, where the wrapped
  // VFS builds its own file.
  sqlite3_file* pReal;
};

// Set once by InstallDefaultVfs, and every forwarding call goes through it; g_vfs is the copy
// registered under the name "faultio".
sqlite3_vfs* g_pRealVfs = nullptr;
sqlite3_vfs g_vfs;

sqlite3_file* Real(sqlite3_file* pFile) { return reinterpret_cast<FaultFile*>(pFile)->pReal; }

// Not counted, so an injected failure never leaves a wrapped file open. A file whose wrapped open
// set no methods has nothing to close.
int FileClose(sqlite3_file* pFile) {
  sqlite3_file* pReal = Real(pFile);
  return pReal->pMethods ? pReal->pMethods->xClose(pReal) : SQLITE_OK;
}
// The plan is checked before the real read, so a failed read leaves the buffer untouched.
int FileRead(sqlite3_file* pFile, void* pBuf, int nAmount, sqlite3_int64 nOffset) {
  if (ShouldFail("sqlite xRead")) return SQLITE_IOERR_READ;
  return Real(pFile)->pMethods->xRead(Real(pFile), pBuf, nAmount, nOffset);
}
// A failed write is reported as SQLITE_FULL, SQLite's disk-full result, and nothing reaches the
// wrapped file.
int FileWrite(sqlite3_file* pFile, const void* pBuf, int nAmount, sqlite3_int64 nOffset) {
  if (ShouldFail("sqlite xWrite")) return SQLITE_FULL;
  return Real(pFile)->pMethods->xWrite(Real(pFile), pBuf, nAmount, nOffset);
}
int FileTruncate(sqlite3_file* pFile, sqlite3_int64 nSize) {
  if (ShouldFail("sqlite xTruncate")) return SQLITE_IOERR_TRUNCATE;
  return Real(pFile)->pMethods->xTruncate(Real(pFile), nSize);
}
int FileSync(sqlite3_file* /*pFile*/, int /*nFlags*/) {
  // Counted, never flushed: a killed process loses nothing the kernel holds.
  return ShouldFail("sqlite xSync") ? SQLITE_IOERR_FSYNC : SQLITE_OK;
}
// From here on, size, locking, shared-memory and fetch calls are forwarded uncounted; the plan
// never fails them.
int FileSize(sqlite3_file* pFile, sqlite3_int64* pSize) {
  return Real(pFile)->pMethods->xFileSize(Real(pFile), pSize);
}
int FileLock(sqlite3_file* pFile, int nLock) {
  return Real(pFile)->pMethods->xLock(Real(pFile), nLock);
}
int FileUnlock(sqlite3_file* pFile, int nLock) {
  return Real(pFile)->pMethods->xUnlock(Real(pFile), nLock);
}
int FileCheckReservedLock(sqlite3_file* pFile, int* pResOut) {
  return Real(pFile)->pMethods->xCheckReservedLock(Real(pFile), pResOut);
}
int FileControl(sqlite3_file* pFile, int nOp, void* pArg) {
  return Real(pFile)->pMethods->xFileControl(Real(pFile), nOp, pArg);
}
int FileSectorSize(sqlite3_file* pFile) { return Real(pFile)->pMethods->xSectorSize(Real(pFile)); }
int FileDeviceCharacteristics(sqlite3_file* pFile) {
  return Real(pFile)->pMethods->xDeviceCharacteristics(Real(pFile));
}
int FileShmMap(sqlite3_file* pFile, int iPg, int pgsz, int bExtend, void volatile** pp) {
  return Real(pFile)->pMethods->xShmMap(Real(pFile), iPg, pgsz, bExtend, pp);
}
int FileShmLock(sqlite3_file* pFile, int nOffset, int n, int nFlags) {
  return Real(pFile)->pMethods->xShmLock(Real(pFile), nOffset, n, nFlags);
}
void FileShmBarrier(sqlite3_file* pFile) { Real(pFile)->pMethods->xShmBarrier(Real(pFile)); }
int FileShmUnmap(sqlite3_file* pFile, int bDelete) {
  return Real(pFile)->pMethods->xShmUnmap(Real(pFile), bDelete);
}
int FileFetch(sqlite3_file* pFile, sqlite3_int64 nOffset, int nAmount, void** pp) {
  return Real(pFile)->pMethods->xFetch(Real(pFile), nOffset, nAmount, pp);
}
int FileUnfetch(sqlite3_file* pFile, sqlite3_int64 nOffset, void* p) {
  return Real(pFile)->pMethods->xUnfetch(Real(pFile), nOffset, p);
}

// Version 3 tells SQLite that the shared-memory and fetch members are filled, so WAL files and
// memory-mapped reads also go through this table.
const sqlite3_io_methods kMethods = {
    3,
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    FileShmMap,
    FileShmLock,
    FileShmBarrier,
    FileShmUnmap,
    FileFetch,
    FileUnfetch,
};

// Each open counts as one call before the wrapped VFS is asked, so an injected failure means the
// real file is never opened.
int VfsOpen(sqlite3_vfs* /*pVfs*/, const char* szName, sqlite3_file* pFile, int nFlags,
            int* pOutFlags) {
  auto* pFault = reinterpret_cast<FaultFile*>(pFile);
  pFault->base.pMethods = nullptr;  // SQLite calls no method of a file that did not open
  pFault->pReal = reinterpret_cast<sqlite3_file*>(pFault + 1);
  pFault->pReal->pMethods = nullptr;
  if (ShouldFail("sqlite xOpen")) return SQLITE_CANTOPEN;
  const int nResult = g_pRealVfs->xOpen(g_pRealVfs, szName, pFault->pReal, nFlags, pOutFlags);
  // A wrapped file that has methods must be closed through them, even after a failure.
  if (pFault->pReal->pMethods) pFault->base.pMethods = &kMethods;
  return nResult;
}
// A failed delete leaves the file on disk, as a real delete error would.
int VfsDelete(sqlite3_vfs* /*pVfs*/, const char* szName, int nSyncDir) {
  if (ShouldFail("sqlite xDelete")) return SQLITE_IOERR_DELETE;
  return g_pRealVfs->xDelete(g_pRealVfs, szName, nSyncDir);
}
// Access checks, path building, randomness, sleep, time and error text are passed straight through
// and never counted.
int VfsAccess(sqlite3_vfs* /*pVfs*/, const char* szName, int nFlags, int* pResOut) {
  return g_pRealVfs->xAccess(g_pRealVfs, szName, nFlags, pResOut);
}
int VfsFullPathname(sqlite3_vfs* /*pVfs*/, const char* szName, int nOut, char* szOut) {
  return g_pRealVfs->xFullPathname(g_pRealVfs, szName, nOut, szOut);
}
int VfsRandomness(sqlite3_vfs* /*pVfs*/, int nBytes, char* pOut) {
  return g_pRealVfs->xRandomness(g_pRealVfs, nBytes, pOut);
}
int VfsSleep(sqlite3_vfs* /*pVfs*/, int nMicroseconds) {
  return g_pRealVfs->xSleep(g_pRealVfs, nMicroseconds);
}
int VfsCurrentTime(sqlite3_vfs* /*pVfs*/, double* pTime) {
  return g_pRealVfs->xCurrentTime(g_pRealVfs, pTime);
}
int VfsGetLastError(sqlite3_vfs* /*pVfs*/, int nBytes, char* szOut) {
  return g_pRealVfs->xGetLastError(g_pRealVfs, nBytes, szOut);
}
int VfsCurrentTimeInt64(sqlite3_vfs* /*pVfs*/, sqlite3_int64* pTime) {
  return g_pRealVfs->xCurrentTimeInt64(g_pRealVfs, pTime);
}

}  // namespace

// The lambda runs once; every later call returns its first result, even if that result was a
// failure.
bool InstallDefaultVfs() {
  static const bool blnInstalled = [] {
    g_pRealVfs = sqlite3_vfs_find(nullptr);
    // Version 2 is needed because xCurrentTimeInt64, which is wrapped below, is a version-2
    // member.
    if (!g_pRealVfs || g_pRealVfs->iVersion < 2) return false;
    g_vfs = *g_pRealVfs;  // the dynamic-library calls and the system-call table go through
    g_vfs.iVersion = 2;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "faultio";
    // If the wrapped VFS needs N bytes per file, SQLite allocates sizeof(FaultFile) + N, and
    // VfsOpen places the wrapped file at pFault + 1.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_pRealVfs->szOsFile;
    g_vfs.xOpen = VfsOpen;
    g_vfs.xDelete = VfsDelete;
    g_vfs.xAccess = VfsAccess;
    g_vfs.xFullPathname = VfsFullPathname;
    g_vfs.xRandomness = VfsRandomness;
    g_vfs.xSleep = VfsSleep;
    g_vfs.xCurrentTime = VfsCurrentTime;
    g_vfs.xGetLastError = VfsGetLastError;
    g_vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
    // The second argument makes this the default VFS, so any connection opened without a VFS name
    // runs under the plan.
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
  }();
  return blnInstalled;
}

// Resetting the counters makes nTarget count from the next call after this one; SetPlan(kOnce, 1)
// fails the very next counted call.
void SetPlan(Mode mode, uint64_t nTarget) {
  Plan& plan = ThePlan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  plan.mode = mode;
  plan.nTarget = nTarget;
  plan.nCalls = 0;
  plan.nFailed = 0;
  plan.strFirstFailure.clear();
}

// This count includes failed calls as well as passed ones.
uint64_t CallCount() {
  Plan& plan = ThePlan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  return plan.nCalls;
}

uint64_t FailedCount() {
  Plan& plan = ThePlan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  return plan.nFailed;
}

std::string FirstFailure() {
  Plan& plan = ThePlan();
  std::lock_guard<std::mutex> lock(plan.mutex);
  return plan.strFirstFailure;
}

// Each function first asks the plan and then forwards, so journal calls share one counter with the
// SQLite calls.
CIntakeJournal::FileIo JournalFileIo() {
  CIntakeJournal::FileIo io = CIntakeJournal::SystemFileIo();
  // The copy is taken before io's members are replaced, so each lambda calls the original system
  // function and not itself.
  const CIntakeJournal::FileIo system = io;
  io.fnOpen = [system](const char* szPath, int nFlags, mode_t nMode) {
    if (ShouldFail("journal open")) {
      // errno is set as a failing system call would set it, so callers that read errno see a plain
      // I/O error.
      errno = EIO;
      return -1;
    }
    return system.fnOpen(szPath, nFlags, nMode);
  };
  io.fnRead = [system](int fd, void* pData, size_t nBytes) -> ssize_t {
    if (ShouldFail("journal read")) {
      errno = EIO;
      return -1;
    }
    return system.fnRead(fd, pData, nBytes);
  };
  io.fnWrite = [system](int fd, const void* pData, size_t nBytes) -> ssize_t {
    if (ShouldFail("journal write")) {
      // A failed write reports ENOSPC, the disk-full error, and writes no bytes.
      errno = ENOSPC;
      return -1;
    }
    return system.fnWrite(fd, pData, nBytes);
  };
  io.fnFtruncate = [system](int fd, off_t nLength) {
    if (ShouldFail("journal ftruncate")) {
      errno = EIO;
      return -1;
    }
    return system.fnFtruncate(fd, nLength);
  };
  // No system function is captured here, because a passed fdatasync just returns 0.
  io.fnFdatasync = [](int /*fd*/) {
    // Counted, never flushed (see the header).
    if (ShouldFail("journal fdatasync")) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  io.fnUnlink = [system](const char* szPath) {
    if (ShouldFail("journal unlink")) {
      errno = EIO;
      return -1;
    }
    return system.fnUnlink(szPath);
  };
  return io;
}

}  // namespace faultio
