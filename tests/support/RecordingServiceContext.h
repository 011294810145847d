#pragma once
// The one recording fake of the service context for tests, benchmarks and fuzz targets: it
// keeps what the code under test told the service (log lines, control operations, run
// starts and crash exits, rotations, upload-time saves) and answers with switches a test
// sets before the code under test runs.
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cipher/StoreValueCodec.h"
#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"
#include "host/HostInfo.h"
#include "support/FileHelpers.h"
#include "support/NullServiceContext.h"

namespace testsupport {

// Handed to the code under test like the service hands itself. Defaults: log enabled and kept,
// debug off, uploading allowed, the folder given, the default store key, no configuration text, the
// facts of a sample host; an exit does not shut down. Every call not recorded here answers as
// NullServiceContext does. Recorded:
//  - WriteLog lines (unless m_blnKeepLog is false): Log(), CountLog(), LogStartingWith();
//  - the control operations in order, as "push:<text>", "exit:<app>", "flag:<value>",
//    "beat": Calls(); the pushed texts unchanged: Pushed();
//  - as the store's listener (pass it to the store under test): InitUploadDbMgr calls
//    (m_nInitUpload) and the backups they made (m_vecRotated, or deleted at once when
//    m_blnDropRotated: a benchmark rotating thousands of times); AppStart, AppCrashExit
//    (m_nAppStart, m_nCrashExit).
// SetUploadFlag records the call and sets the upload switch (any value but 0 allows).
// Threads: WriteLog, the control operations and the upload switch from any
// thread; the counters of the worker-thread calls are read by the test after the code under
// test has finished; the other members are set before it runs.
class RecordingServiceContext : public NullServiceContext {
 public:
  explicit RecordingServiceContext(std::string strFolder = std::string())
      : m_strFolder(std::move(strFolder)) {
    m_host.TimeZoneName = L"China Standard Time";
    m_host.ScreenSize = L"1920x1080";
    m_host.DeviceId = L"02:42:AC:11:00:02";
    m_host.DeviceName = L"build-host";
    m_host.OsVersion = L"debian,12,6.1.0,x86_64";
    m_host.OsType = L"debian";
  }
  RecordingServiceContext(const RecordingServiceContext&) = delete;
  RecordingServiceContext& operator=(const RecordingServiceContext&) = delete;

  void WriteLog(const WideText& strLine) override {
    if (!m_blnKeepLog) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecLog.push_back(strLine.ToUtf8String());
  }
  bool IsLogEnabled() const override { return m_blnLogEnabled; }
  bool IsDebug() const override { return m_blnDebug; }
  bool IsUploadAllowed() const override { return m_blnUpload; }
  WideText GetDbFolder() const override { return WideText::FromUtf8(m_strFolder); }
  WideText GetStoreKey() const override { return m_strStoreKey; }
  WideText GetConfigText() const override { return WideText::FromUtf8(m_strConfig); }
  const HostInfo* GetHostInfo() const override { return &m_host; }

  bool InitUploadDbMgr() override {
    ++m_nInitUpload;
    std::string strBackup;
    const bool blnRotated = m_fnRotate && m_fnRotate(m_strFolder, strBackup);
    if (!strBackup.empty()) {
      if (m_blnDropRotated) {
        std::remove(strBackup.c_str());
      } else {
        m_vecRotated.push_back(strBackup);
      }
    }
    return blnRotated;
  }
  void AppStart(int32_t) override { ++m_nAppStart; }
  void AppCrashExit(int32_t) override { ++m_nCrashExit; }

  void PushMessage(const WideText& strText) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecCalls.push_back("push:" + strText.ToUtf8String());
    m_vecPushed.push_back(strText);
  }
  bool AppExit(const WideText& strApp) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecCalls.push_back("exit:" + strApp.ToUtf8String());
    }
    return m_fnExitShutsDown ? m_fnExitShutsDown(strApp) : m_blnExitShutsDown;
  }
  void SetUploadFlag(int nValue) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecCalls.push_back("flag:" + std::to_string(nValue));
    }
    m_blnUpload = nValue != 0;
  }
  void Heartbeat() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecCalls.push_back("beat");
  }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecLog;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecLog.clear();
  }
  size_t CountLog(const std::string& strLine) const {
    size_t n = 0;
    for (const std::string& s : Log()) n += s == strLine;
    return n;
  }
  // Lines that start with strPrefix.
  std::vector<std::string> LogStartingWith(const std::string& strPrefix) const {
    std::vector<std::string> vecOut;
    for (const std::string& s : Log()) {
      if (s.compare(0, strPrefix.size(), strPrefix) == 0) vecOut.push_back(s);
    }
    return vecOut;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecCalls;
  }
  std::vector<WideText> Pushed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecPushed;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecCalls.clear();
    m_vecPushed.clear();
  }

  // Switches.
  std::string m_strFolder;
  std::string m_strConfig;      // configuration file text
  bool m_blnLogEnabled = true;  // IsLogEnabled: false lets hot paths skip building lines
  bool m_blnKeepLog = true;     // false drops every WriteLog line unrecorded
  bool m_blnDebug = false;
  std::atomic<bool> m_blnUpload{true};
  WideText m_strStoreKey = kDefaultStoreKeyWide;
  HostInfo m_host;
  bool m_blnExitShutsDown = false;
  // When set, decides each AppExit answer instead of m_blnExitShutsDown.
  std::function<bool(const WideText& strApp)> m_fnExitShutsDown;
  // The rotation InitUploadDbMgr runs on the folder: true with the new name of the live
  // file when it moved. Empty: nothing is rotated (the store's tests give the store's own
  // rotation, see tests/store/StoreTestSupport.h).
  std::function<bool(const std::string& strFolder, std::string& strRotated)> m_fnRotate;
  bool m_blnDropRotated = false;  // delete each backup InitUploadDbMgr made

  // What the worker-thread calls did.
  int m_nInitUpload = 0;
  int m_nAppStart = 0;
  int m_nCrashExit = 0;
  std::vector<std::string> m_vecRotated;  // backup names, in rotation order

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_vecLog;
  std::vector<std::string> m_vecCalls;
  std::vector<WideText> m_vecPushed;
};

}  // namespace testsupport
