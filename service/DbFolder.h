#pragma once
// The database folder: created private to the service's user, checked before use, and held
// by one service at a time through an exclusive lock on a file inside it.
#include <string>

// The lock file inside the database folder; its lock lives as long as the holding process.
constexpr const char* kDbFolderLockName = "logsysd.lock";
// Mode of every folder level the service creates: private to its user.
constexpr unsigned kDbFolderMode = 0700;

// Creates the missing levels of strFolder with kDbFolderMode (existing levels keep their
// mode) and checks that the folder can be listed and written. False with the system's
// reason ("<path>: Permission denied") when it cannot be created or used.
bool PrepareDbFolder(const std::string& strFolder, std::string& strReason);

// An exclusive, non-blocking flock on strFolder/kDbFolderLockName, held until destruction.
// The lock is a regular file of the folder's own: a symlink, a FIFO, a folder or anything
// else at the name is no lock, and a lock that cannot be taken keeps the service out as a
// held one does. A lock whose file was deleted or replaced no longer keeps a second service
// out: IsStillHeld tells, Reacquire takes it again.
// Not thread-safe; owned by the service manager (IsStillHeld and Reacquire from whichever
// one thread owns it at the time, the store's worker after start-up).
class CDbFolderLock {
 public:
  enum class Result {
    kHeld,    // this process holds the folder
    kTaken,   // another process holds it
    kFailed,  // the lock file cannot be opened or locked, or is no regular file
  };

  CDbFolderLock() = default;
  ~CDbFolderLock();
  CDbFolderLock(const CDbFolderLock&) = delete;
  CDbFolderLock& operator=(const CDbFolderLock&) = delete;

  // Takes the lock of strFolder; strReason says why when the result is not kHeld.
  Result Acquire(const std::string& strFolder, std::string& strReason);
  // The file this object holds locked is still the one under the lock's name: same device
  // and inode (fstat of the held descriptor against lstat of the name), a regular file.
  // False when nothing is held, or the name was deleted or now names another file. One
  // fstat and one lstat; never blocks.
  bool IsStillHeld() const;
  // Takes the lock again under the name of the folder last acquired (after IsStillHeld said
  // no): kHeld when this process holds the file now under the name; kTaken when another
  // process took it meanwhile (a second service runs on the folder: stop storing);
  // kFailed with the reason otherwise. The old descriptor is let go only once the new
  // lock is held.
  Result Reacquire(std::string& strReason);
  // The lock file's path; empty before the first Acquire.
  const std::string& GetPath() const { return m_strPath; }

 private:
  // Opens, checks and locks m_strPath; on kHeld, fd is the locked descriptor.
  Result Take(int& fd, std::string& strReason) const;

  int m_fd = -1;
  std::string m_strPath;
};
