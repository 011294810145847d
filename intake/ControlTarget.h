#pragma once
// What a control text acts on: the service's operations behind the codes of the intake
// protocol. The intake layer calls them on the event-loop thread only and never owns the
// target, which outlives the server's loop.
#include "foundation/WideText.h"

class IControlTarget {
 public:
  virtual ~IControlTarget() = default;

  // Hands a telemetry text to the store (an empty text is ignored). It cannot fail here:
  // what happens to the text is the store's to report.
  virtual void PushMessage(const WideText& strText) = 0;
  // An application announced its exit (empty name: no run-end record, still an exit).
  // Decided only after every text queued before it has been handled. True when this exit
  // shut the service down: the caller then stops the event loop.
  virtual bool AppExit(const WideText& strApp) = 0;
  // 1 allows uploading, 0 forbids it, any other value changes nothing.
  virtual void SetUploadFlag(int nValue) = 0;
  // One heartbeat for the watchdog.
  virtual void Heartbeat() = 0;
};
