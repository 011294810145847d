#pragma once
// Run-time bookkeeping: this run's start, and across runs the last start, upload and end
// times kept as persistent settings; decides at start-up whether an upload is due.
#include <cstdint>
#include <functional>

#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"

class KxCoreApplication;

// Times are seconds since 1970-01-01 UTC, stored as decimal text under the bare keys
// "LastStartTime", "LastUploadTime" and "LastEndTime".
// Threads: any; the settings store serialises its own access and the fields are fixed
// before other threads start (SetInterval is called during start-up only).
class CSysRunMgr {
 public:
  static constexpr int32_t kDefaultInterval = 604800;  // 7 days
  using Clock = std::function<int64_t()>;

  // pCore answers the settings (not owned; null: every setting reads as missing and
  // nothing is stored). log hears the upload-time decisions (not owned; it outlives the
  // manager). fnNow replaces the system clock (tests). The start time is now.
  CSysRunMgr(KxCoreApplication* pCore, ILogSink& log, Clock fnNow = nullptr);
  virtual ~CSysRunMgr();

  void SetInterval(int32_t nSeconds) { m_interval = nSeconds; }
  int32_t GetInterval() const { return m_interval; }
  int64_t GetStartTime() const { return m_tStartTime; }

  // "LastStartTime"; when missing or empty the current time is stored under it and answered.
  int64_t GetLastStartTime();
  // "LastUploadTime"; when missing or empty, GetLastStartTime is stored under it and
  // answered. Logs the stored text.
  int64_t GetLastUploadTime();
  void SaveStartTime();   // this run's start as "LastStartTime"
  void SaveUploadTime();  // now as "LastUploadTime"
  void SaveEndTime();     // now as "LastEndTime"
  // True when now - GetLastUploadTime() > the interval (strictly). Logs its figures.
  bool IsNeedUpload();

  // A stored time: base-10, leading blanks and a sign allowed, stops at the first
  // non-digit; no digits read as 0.
  static int64_t ParseTime(const WideText& strText);

 private:
  int64_t Now() const;
  WideText Read(const wchar_t* szKey);
  void Write(const wchar_t* szKey, int64_t nValue);

  KxCoreApplication* m_pCore;
  ILogSink& m_log;
  Clock m_fnNow;
  int64_t m_tStartTime;
  int32_t m_interval = kDefaultInterval;
};
