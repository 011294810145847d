#pragma once
// What the live store tells the one who runs it. The store calls these on the thread that
// stores (the worker, or the event loop's turn while the worker is idle); it never owns
// the listener, which outlives it.
#include <string>

class IStoreEvents {
 public:
  virtual ~IStoreEvents() = default;

  // The live file is committed and closed for a rotation: move it aside for upload
  // (CDbFileMover::RotateLiveFile) and hand it on. True when it was moved.
  virtual bool InitUploadDbMgr() = 0;
  // A run start was stored (or held).
  virtual void AppStart() = 0;
  // A crash record was stored and the file rotated: the crashed application is gone.
  virtual void AppCrashExit() = 0;
  // A crash record was stored; strStored is its text exactly as the Fault row holds it
  // (UTF-8), before the row is committed: the listener may take its own copy of the
  // record's dump now, so that the host may delete it once acknowledged.
  virtual void OnCrashStored(const std::string& strStored) = 0;
};
