#pragma once
// Shared fixtures of the service tests: a settings-only core application object, a UTC
// clock and sqlite3 queries. The temporary folder is testsupport::TempDir.
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "host/KxCoreApplication.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"

// Output of the sqlite3 command-line tool for one query on a database file, without the
// final line end ("" on failure).
inline std::string SqliteQuery(const std::string& strDbPath, const std::string& strSql) {
  std::string str =
      testsupport::CommandOutput("sqlite3 -readonly '" + strDbPath + "' \"" + strSql + "\" 2>&1");
  while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
  return str;
}

// Local time is UTC for the tests that build dates.
inline void UseUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// The calendar fields of a date and time as written (month 1-12); no time zone applied,
// week day and day of the year left 0.
inline std::tm Tm(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec) {
  std::tm tmValue{};
  tmValue.tm_year = nYear - 1900;
  tmValue.tm_mon = nMonth - 1;
  tmValue.tm_mday = nDay;
  tmValue.tm_hour = nHour;
  tmValue.tm_min = nMin;
  tmValue.tm_sec = nSec;
  return tmValue;
}

// Seconds since 1970 of a UTC calendar time.
inline std::time_t UtcTime(int nYear, int nMonth, int nDay, int nHour = 12, int nMin = 0,
                           int nSec = 0) {
  std::tm tmValue = Tm(nYear, nMonth, nDay, nHour, nMin, nSec);
  return timegm(&tmValue);
}

// Settings in memory, counted writes, folders under a given root; no Qt.
class FakeCoreApplication : public KxCoreApplication {
 public:
  explicit FakeCoreApplication(std::string strRoot = "/nonexistent")
      : m_strRoot(std::move(strRoot)) {}

  bool ReadSetting(const WideText& strKey, WideText& strValue) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapSettings.find(strKey.ToUtf8String());
    strValue = it == m_mapSettings.end() ? WideText() : WideText::FromUtf8(it->second);
    return true;
  }
  bool WriteSetting(const WideText& strKey, const WideText& strValue) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapSettings[strKey.ToUtf8String()] = strValue.ToUtf8String();
    ++m_mapWrites[strKey.ToUtf8String()];
    return true;
  }
  WideText GetApplicationDir() override { return WideText::FromUtf8(m_strRoot + "/a/b/c/d"); }
  WideText GetAppDataDir() override { return GetDataDir(); }
  WideText GetDocumentsDir() override { return WideText::FromUtf8(m_strRoot + "/docs"); }
  WideText GetDataDir() override { return WideText::FromUtf8(m_strRoot + "/data"); }
  WideText GetTimeZoneName() override { return L"Coordinated Universal Time"; }
  void GetScreenSize(int& nWidth, int& nHeight) override {
    if (m_nScreenWidth > 0) {
      nWidth = m_nScreenWidth;
      nHeight = m_nScreenHeight;
    }
  }
  void GetMacAddresses(TextList& vecOut) override {
    vecOut.insert(vecOut.end(), m_vecMacs.begin(), m_vecMacs.end());
  }
  WideText GetHostName() override { return L"host1"; }
  WideText GetOsVersion() override { return L"debian,12,6.1.0,x86_64"; }
  WideText GetOsType() override { return L"debian"; }
  WideText ToWide(const std::string& str, int) override { return WideText::FromUtf8(str); }
  std::string ToNarrow(const WideText& str, int) override { return str.ToUtf8String(); }

  std::string Setting(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapSettings.find(strKey);
    return it == m_mapSettings.end() ? std::string() : it->second;
  }
  void SetSetting(const std::string& strKey, const std::string& strValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapSettings[strKey] = strValue;
  }
  int Writes(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapWrites[strKey];
  }

  int m_nScreenWidth = 0;
  int m_nScreenHeight = 0;
  TextList m_vecMacs;

 private:
  std::string m_strRoot;
  std::mutex m_mutex;
  std::map<std::string, std::string> m_mapSettings;
  std::map<std::string, int> m_mapWrites;
};
