#pragma once
// The narrow views of the running service that lower subsystems (intake, store, reporting)
// receive in their constructors: the diagnostic log, and the settings and folders the
// service manager owns. The service manager implements both and hands itself to what it
// builds; lower subsystems never include service/ headers, so dependencies keep pointing
// one way and a test hands each object the fake it wants.
#include <memory>
#include <string>

#include "foundation/WideText.h"

struct HostInfo;         // host/HostInfo.h
class CRedactionMemory;  // cipher/RedactionMemory.h

// Where diagnostic log lines go.
class ILogSink {
 public:
  virtual ~ILogSink() = default;

  // One diagnostic log line; any thread. Silent unless the log is enabled.
  virtual void WriteLog(const WideText& strLine) = 0;
  // False when WriteLog would drop every line (configuration "Log" is not 1), so hot paths
  // can skip building lines nobody reads. Any thread.
  virtual bool IsLogEnabled() const { return true; }
};

// The settings a lower subsystem reads, with the log. Every answer is read afresh at each
// call unless said otherwise.
class IServiceContext : public ILogSink {
 public:
  // Configuration "Debug" is 1: stored values stay readable, messages are logged.
  virtual bool IsDebug() const = 0;
  // Uploading is allowed (argument field 3 or control code 2028); read afresh each time.
  virtual bool IsUploadAllowed() const = 0;
  // The database folder, fixed once Init has run.
  virtual WideText GetDbFolder() const = 0;
  // The key that encrypts stored message values (configuration "StoreKey").
  virtual WideText GetStoreKey() const = 0;
  // The whole configuration file text as read at start-up (empty when missing).
  virtual WideText GetConfigText() const = 0;
  // The configuration file read afresh now (an upload thread opening a file to upload), so
  // edits of the server keys take effect at the next upload. Default: the start-up text.
  virtual WideText ReloadConfigText() { return GetConfigText(); }
  // Host facts filled once at start; null when unknown.
  virtual const HostInfo* GetHostInfo() const = 0;
  // The per-installation salt of the user-name tokens ("RedactUsers"), kept with the
  // settings; fixed once Init has run. Empty when no context keeps one.
  virtual std::string GetRedactionSalt() const { return std::string(); }
  // What the privacy filter remembers for the life of the process (names seen, the local
  // user, the host name, tokens made), shared by every upload and the diagnostic log;
  // thread-safe. Null when no context keeps one (each filter then keeps its own).
  virtual std::shared_ptr<CRedactionMemory> GetRedactionMemory() const { return nullptr; }
};

// A context with nothing configured, for callers that have no service around them (a
// tool reading one file): logs nothing, debug and uploading off, no folder, store key or
// configuration (the readers' defaults apply), no host facts. Stateless; any thread.
IServiceContext& NoServiceContext();
