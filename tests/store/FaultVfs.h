#pragma once
// One I/O fault plan for a test process: a SQLite VFS that wraps the default one and the
// intake journal's file calls (CIntakeJournal::FileIo) count their I/O calls on one
// counter, so "the Nth I/O call" means the same whichever of the two makes it. The plan
// fails that call once (a transient fault) or every call from it on (a dead disk).
//
// Counted (and failed): SQLite's xOpen, xDelete, xRead, xWrite, xTruncate, xSync; the
// journal's open, read, write, ftruncate, fdatasync, unlink. A failed SQLite call answers
// SQLITE_CANTOPEN, SQLITE_IOERR_DELETE, SQLITE_IOERR_READ, SQLITE_FULL (a full disk),
// SQLITE_IOERR_TRUNCATE, SQLITE_IOERR_FSYNC; a failed journal call -1 with EIO (ENOSPC for
// a write). Syncs are counted but never reach the disk: the tests model a killed process,
// whose written data the kernel keeps, not a power loss.
//
// Threads: the plan is process-wide; set it while no store or journal runs on another
// thread.
#include <cstdint>
#include <string>

#include "store/IntakeJournal.h"

namespace faultio {

enum class Mode {
  kOff,    // nothing counted, nothing failed: a healthy disk
  kCount,  // every call counted, none failed
  kOnce,   // the call numbered nTarget fails, the others succeed
  kDead,   // the call numbered nTarget and every later one fail
  // The call numbered nTarget and every later SQLite call fail; the journal's calls
  // succeed (a disk that still takes small appends but no database pages).
  kDeadStore,
};

// Registers the wrapping VFS as SQLite's default (once per process; later calls do
// nothing). False when SQLite has no default VFS to wrap.
bool InstallDefaultVfs();

// Sets the plan and restarts the count: the next counted call is number 1.
void SetPlan(Mode mode, uint64_t nTarget = 0);
// Calls counted since the last SetPlan, and how many of them were failed.
uint64_t CallCount();
uint64_t FailedCount();
// The first failed call's description ("sqlite xWrite", "journal open", ...), empty when
// none failed.
std::string FirstFailure();

// The journal's file calls under the plan (the system's calls when it lets them through).
CIntakeJournal::FileIo JournalFileIo();

}  // namespace faultio
