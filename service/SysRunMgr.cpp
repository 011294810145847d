// Run-time bookkeeping over the persistent settings.
#include "service/SysRunMgr.h"

#include <ctime>
#include <cwchar>
#include <string>

#include "host/KxCoreApplication.h"

CSysRunMgr::CSysRunMgr(KxCoreApplication* pCore, ILogSink& log, Clock fnNow)
    : m_pCore(pCore), m_log(log), m_fnNow(std::move(fnNow)) {
  // The start time comes from Now, so an injected clock also fixes GetStartTime.
  m_tStartTime = Now();
}

CSysRunMgr::~CSysRunMgr() = default;

int64_t CSysRunMgr::Now() const {
  // An empty clock falls back to the system time.
  return m_fnNow ? m_fnNow() : static_cast<int64_t>(std::time(nullptr));
}

int64_t CSysRunMgr::ParseTime(const WideText& strText) {
  // For example, " 42x" reads 42 and "abc" reads 0. Out-of-range text clamps to the int64 limits,
  // as wcstoll does.
  return static_cast<int64_t>(wcstoll(strText.c_str(), nullptr, 10));
}

WideText CSysRunMgr::Read(const wchar_t* szKey) {
  WideText strValue;
  // A failed read leaves the text empty, which callers treat as missing.
  if (m_pCore) m_pCore->ReadSetting(WideText(szKey), strValue);
  return strValue;
}

void CSysRunMgr::Write(const wchar_t* szKey, int64_t nValue) {
  if (m_pCore) m_pCore->WriteSetting(WideText(szKey), WideText(std::to_wstring(nValue)));
}

int64_t CSysRunMgr::GetLastStartTime() {
  const WideText strValue = Read(L"LastStartTime");
  // Text that is present but unparseable is answered as 0 and not rewritten.
  if (!strValue.empty()) return ParseTime(strValue);
  const int64_t nNow = Now();
  Write(L"LastStartTime", nNow);
  return nNow;
}

int64_t CSysRunMgr::GetLastUploadTime() {
  const WideText strValue = Read(L"LastUploadTime");
  m_log.WriteLog(WideText(L"CSysRunMgr::GetLastUploadTime: LastUploadTime ") + strValue);
  if (!strValue.empty()) return ParseTime(strValue);
  // On a first run the upload interval counts from the first recorded start. Storing it makes
  // later runs see the same base.
  const int64_t nLast = GetLastStartTime();
  Write(L"LastUploadTime", nLast);
  return nLast;
}

void CSysRunMgr::SaveStartTime() { Write(L"LastStartTime", m_tStartTime); }

void CSysRunMgr::SaveUploadTime() { Write(L"LastUploadTime", Now()); }

void CSysRunMgr::SaveEndTime() { Write(L"LastEndTime", Now()); }

bool CSysRunMgr::IsNeedUpload() {
  const int64_t nNow = Now();
  const int64_t nLast = GetLastUploadTime();
  const int64_t nSpan = nNow - nLast;
  m_log.WriteLog(WideText(L"CSysRunMgr::IsNeedUpload:  now_time : ") +
                 WideText(std::to_wstring(nNow)) + WideText(L"lastTime : ") +
                 WideText(std::to_wstring(nLast)) + WideText(L"timeSpan : ") +
                 WideText(std::to_wstring(nSpan)) + WideText(L"m_interval : ") +
                 WideText(std::to_wstring(m_interval)));
  // For example, with interval 604800, last 1000 and now 605800, the span equals the interval, so
  // the answer is false; one second later it is true. A clock set back gives a negative span and
  // false.
  return nSpan > static_cast<int64_t>(m_interval);
}
