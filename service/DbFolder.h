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
// Not thread-safe; owned by the service manager.
class CDbFolderLock {
 public:
  enum class Result { kHeld, kTaken, kFailed };

  CDbFolderLock() = default;
  ~CDbFolderLock();
  CDbFolderLock(const CDbFolderLock&) = delete;
  CDbFolderLock& operator=(const CDbFolderLock&) = delete;

  // kHeld: this process holds the folder. kTaken: another process does. kFailed: the lock
  // file cannot be opened or locked (strReason says why).
  Result Acquire(const std::string& strFolder, std::string& strReason);

 private:
  int m_fd = -1;
};
