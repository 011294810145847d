#pragma once
// Moving SQLite database files of the folder without losing a committed row. A file in WAL
// mode keeps committed pages in "<name>-wal" until a checkpoint folds them in; SQLite
// applies "<name>-wal" to "<name>", so a rename that leaves the log behind loses its rows
// and a stale log meeting a fresh file corrupts it. Every move goes through here.
//
// Threads: no state beyond the log; the caller owns the files it moves (the store's worker
// for the live file, the service's start-up for its first rotation).
#include <cstdint>
#include <string>

#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"

// The result of moving the closed live database aside for upload.
struct LiveFileRotation {
  bool blnReadable = false;  // "Logsdb.db" existed and could be read
  bool blnMoved = false;     // it is now strRotated
  WideText strRotated;       // the name chosen for it; empty when it was not readable
};

class CDbFileMover {
 public:
  // log: where a move that goes wrong is told; not owned, it outlives the mover.
  explicit CDbFileMover(ILogSink& log) : m_log(log) {}

  // Longest wait, in milliseconds, of the checkpoint before a close or a rename for
  // readers that hold a snapshot of the file.
  static constexpr int kCheckpointBusyMs = 200;

  // Makes the file at strPath self-contained before it is renamed: when a "-wal" lies
  // beside it (a run that was killed, or a reader kept the last close from folding it),
  // opens it and checkpoints the committed pages into the file, waiting up to
  // kCheckpointBusyMs for readers; closing the last connection removes the "-wal". True
  // when no "-wal" remains. A reader that still holds a snapshot keeps the "-wal" (false).
  bool SettleDbFile(const WideText& strPath);
  // Folds the log of the closed database strPath into it before the file is archived or
  // uploaded: when a "-wal" lies beside it, opens it (never creating it) and runs a
  // TRUNCATE checkpoint, waiting up to nBusyMs for readers of a snapshot. True when the
  // checkpoint completed and no "-wal" with frames remains (an absent or empty one);
  // otherwise false with the reason in strReason, and the "-wal" is left as it is: a log
  // that holds frames is never deleted here. Any thread; the caller owns the file.
  static bool FoldLogIntoFile(const std::string& strPath, std::string& strReason,
                              int nBusyMs = kCheckpointBusyMs);
  // Bytes of strPath + "-wal" (not followed through a link); 0 when there is none.
  static int64_t LogBytes(const std::string& strPath);
  // Renames the database strFrom to strTo without losing a committed row: settles it
  // first; a "-wal" that remains (a reader still holds a snapshot) is renamed with it to
  // strTo + "-wal", and its "-shm" to strTo + "-shm", so whoever opens strTo reads every
  // row. Refuses (false, nothing changed) when strFrom is missing or strTo, its "-wal" or
  // its "-shm" exists: a leftover "-wal" there would be applied to the moved file. When
  // the "-wal" cannot follow, the file is moved back and false is returned. Never deletes
  // a "-wal".
  bool MoveDbFile(const WideText& strFrom, const WideText& strTo);
  // True when strPath, strPath + "-wal" and strPath + "-shm" are all absent: a name a
  // database may be moved to.
  static bool IsFreeDbName(const WideText& strPath);

  // Moves the closed "Logsdb.db" of strFolder to the first free "LogsBakdb[N].db" (N empty,
  // then 1, 2, ...): a name with a leftover "-wal", "-shm" or a ".pending" record beside it
  // is skipped, so no foreign log or progress is ever taken for the moved file's. The moved
  // file's modification time is set to now: its age counts from its rotation. Nothing moves
  // when the live file is missing or MoveDbFile refuses; the live file then stays whole.
  // strRotatedName, when given, is the name the folder's owner chose (CDbFolderFiles::
  // BeginRotation), whose record may already lie beside it.
  LiveFileRotation RotateLiveFile(const WideText& strFolder,
                                  const WideText& strRotatedName = WideText());

 private:
  ILogSink& m_log;
};
