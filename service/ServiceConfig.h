#pragma once
// The service's configuration file "VoLogSys.cfg": one JSON object whose keys govern the
// diagnostic log, debug mode, messages per database, retention age, upload interval, the
// key of stored values and the CA bundle of the collection server.
#include <cstdint>

#include "cipher/StoreValueCodec.h"  // kDefaultStoreKeyWide
#include "foundation/WideText.h"

constexpr int64_t kDefaultMaxDiskUsage = 268435456;  // 256 MiB
// A store key must supply the 16 bytes of an AES-128 key.
constexpr size_t kMinStoreKeyBytes = 16;

// The keys of the service manager with their defaults.
struct ServiceConfig {
  bool blnLog = false;               // "Log" equals 1
  bool blnDebug = false;             // "Debug" equals 1
  int32_t nMaxCommandCount = 10000;  // "MaxCommandCout" when above 0
  int32_t nLogKeepTime = 24;         // "LogKeepTime", unchecked (null reads 0)
  bool blnHasInterval = false;       // "Interval" was present
  int32_t nInterval = 604800;        // "Interval" (null reads 0)
  WideText strStoreKey = kDefaultStoreKeyWide;  // "StoreKey" unless refused
  bool blnStoreKeyRefused = false;   // a "StoreKey" shorter than 16 UTF-8 bytes was given
  WideText strCaFile;                // "CaFile"; empty: the system trust store
  bool blnRedactPaths = false;       // "RedactPaths" equals 1: only file names leave
  bool blnRedactUsers = false;       // "RedactUsers" equals 1: user names leave as tokens
  // "MaxDiskUsage": bytes of rotated files, archives and dump archives the database folder
  // may hold; values of 0 or below keep the default.
  int64_t nMaxDiskUsage = kDefaultMaxDiskUsage;
  // "AckAfterStore": 1 (default) acknowledges a telemetry text once it is stored; 0 on
  // receipt, for hosts that cannot wait. Any value but 0 reads as 1 (null reads as 0).
  bool blnAckAfterStore = true;
  // "JournalSync": 1 flushes the intake journal to the disk (fdatasync) before the "ACK"s
  // of each loop turn, so an acknowledged text survives a power loss too; 0 (default): it
  // survives a kill of the service.
  bool blnJournalSync = false;
};

// Where a packaged service keeps its configuration: read when nothing lies at the place
// beside the executable (four folders up, in the plug-in bundle).
constexpr const char* kSystemConfigPath = "/etc/logsys/VoLogSys.cfg";

// The configuration file to read: strSeedPath when anything lies there (even a file that
// will not read, which then reads as missing, as it always did); else szSystemPath when a
// file lies there; else strSeedPath, whose failed read names the place looked at first.
// Looked up at each read, so a file put in place later is found without a restart.
WideText ChooseConfigPath(const WideText& strSeedPath,
                          const char* szSystemPath = kSystemConfigPath);

// The file's lines joined without their line feeds (a carriage return stays). Empty text
// when it cannot be opened or is no regular file (a FIFO, device or folder is never waited
// on); then prints "CLogSysMgr::ReadCfgFile <path> failed".
WideText ReadCfgFile(const WideText& strPath);

// Reads the keys from strText into config (which should hold the defaults). False when the
// text is no JSON object: prints "CLogSysMgr::InitSysConfig:<text> failed" and changes
// nothing. A refused "StoreKey" prints a message saying so and keeps the default.
bool ParseServiceConfig(const WideText& strText, ServiceConfig& config);
