// The service manager in this process (its server on a free loopback port): start-up with
// its rotation and configuration, application sessions, and a shutdown that runs once.
#include "service/LogSysMgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "intake/KxCommunicationServer.h"
#include "service/TestSupport.h"
#include "service/ThreadMgr.h"

namespace {

using namespace std::chrono_literals;

const wchar_t kRunStart47[] = L"{\"MsgType\": 1, \"MsgApp\": \"47\", \"MsgData\": {}}";
const wchar_t kRunStart48[] = L"{\"MsgType\": 1, \"MsgApp\": \"48\", \"MsgData\": {}}";
const wchar_t kCrash47[] =
    L"{\"MsgType\": 4, \"MsgApp\": \"47\", \"MsgData\": {\"DwgFileName\": \"a.dwg\"}}";

std::string ReadFolderText(const std::string& strFolder) {
  std::string strAll;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(strFolder, ec)) {
    strAll += testsupport::ReadFile(entry.path().string());
  }
  return strAll;
}

class LogSysMgrTest : public ::testing::Test {
 protected:
  LogSysMgrTest() : m_core(m_folder.Path()) {}

  void WriteConfig(const std::string& strConfig) {
    const std::string strModules =
        m_folder.Path() + "/Resources/plugins/KxExperience.bundle/contents/modules";
    std::filesystem::create_directories(strModules);
    // The executable's folder exists: the configuration path climbs out of it with "..".
    std::filesystem::create_directories(m_folder.Path() + "/a/b/c/d");
    std::ofstream(strModules + "/VoLogSys.cfg") << strConfig;
  }
  std::unique_ptr<CLogSysMgr> Make(std::chrono::milliseconds period = 60s) {
    CLogSysMgr::Options options;
    options.nPort = 0;
    options.heartbeatPeriod = period;
    testing::internal::CaptureStdout();
    auto pMgr = std::make_unique<CLogSysMgr>(&m_core, options);
    m_strStdout += testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pMgr->IsServerReady());
    return pMgr;
  }
  bool Init(CLogSysMgr& mgr, const wchar_t* szArgs = L"r;p;0;t") {
    testing::internal::CaptureStdout();
    const bool bln = mgr.Init(szArgs);
    m_strStdout += testing::internal::GetCapturedStdout();
    return bln;
  }
  std::string DbFolder() const { return m_folder.Path() + "/data/r/p/Logs"; }
  std::string LogText() const { return ReadFolderText(m_folder.Path() + "/a/b/c/d/VoSysLog"); }

  testsupport::TempDir m_folder;
  FakeCoreApplication m_core;
  std::string m_strStdout;
};

TEST_F(LogSysMgrTest, AnswersTheHostFactsAsTheServiceContext) {
  WriteConfig("{}");
  auto pMgr = Make();
  const IServiceContext& context = *pMgr;
  ASSERT_NE(nullptr, context.GetHostInfo());
  EXPECT_EQ(WideText(L"0x0"), context.GetHostInfo()->ScreenSize);
  EXPECT_EQ(WideText(L"host1"), context.GetHostInfo()->DeviceName);
}

TEST_F(LogSysMgrTest, InitAppliesArgumentsAndConfiguration) {
  WriteConfig("{\"Log\": 1, \"LogKeepTime\": 5, \"StoreKey\": \"0123456789abcdefXYZ\"}");
  auto pMgr = Make();
  EXPECT_FALSE(pMgr->Init(L""));
  ASSERT_TRUE(Init(*pMgr, L"r;p;1;tag;s1"));
  EXPECT_EQ(WideText::FromUtf8(m_folder.Path() + "/data/r/p/Logs/s1"), pMgr->GetDbFolder());
  EXPECT_TRUE(std::filesystem::is_directory(m_folder.Path() + "/data/r/p/Logs/s1"));
  EXPECT_NE(std::string::npos,
            m_strStdout.find("sqlite filepath is " + m_folder.Path() + "/data/r/p/Logs/s1\n"));
  EXPECT_TRUE(pMgr->IsUploadAllowed());
  EXPECT_EQ(WideText(L"tag"), pMgr->GetAppTag());
  EXPECT_EQ(5, pMgr->GetLogKeepTime());
  EXPECT_EQ(WideText(L"0123456789abcdefXYZ"), pMgr->GetStoreKey());
  EXPECT_NE(
      std::string::npos,
      LogText().find("CLogSysMgr::InitSysConfig:  m_blnOutPutLogFlg: 1 m_blnDebugFlg:  0\r\n"));
  EXPECT_TRUE(std::filesystem::exists(m_folder.Path() + "/data/r/p/Logs/s1/Logsdb.db"));
}

TEST_F(LogSysMgrTest, LogOtherThanOneWritesNoLog) {
  WriteConfig("{\"Log\": 2}");
  auto pMgr = Make();
  ASSERT_TRUE(Init(*pMgr));
  pMgr->WriteLog(L"anything");
  EXPECT_FALSE(std::filesystem::exists(m_folder.Path() + "/a/b/c/d/VoSysLog"));
}

TEST_F(LogSysMgrTest, StartUpRotationTakesTheFirstFreeBackupName) {
  struct Case {
    const char* szName;
    std::vector<const char*> vecExisting;
    const char* szBackup;  // "" when nothing is rotated
  };
  const Case cases[] = {
      {"no live file", {}, ""},
      {"first backup", {"Logsdb.db"}, "LogsBakdb.db"},
      {"two backups exist", {"Logsdb.db", "LogsBakdb.db", "LogsBakdb1.db"}, "LogsBakdb2.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::filesystem::remove_all(m_folder.Path() + "/data");
    std::filesystem::remove_all(m_folder.Path() + "/a");
    std::filesystem::create_directories(DbFolder());
    for (const char* sz : c.vecExisting) std::ofstream(DbFolder() + "/" + sz) << sz;
    WriteConfig("{\"Log\": 1}");
    m_core.SetSetting("LastUploadTime", "1");  // long ago: an upload is due
    auto pMgr = Make();
    ASSERT_TRUE(Init(*pMgr));
    const std::string strBackup = *c.szBackup ? DbFolder() + "/" + c.szBackup : "";
    // Uploading is not allowed: the file is renamed, but no upload starts.
    EXPECT_EQ(WideText::FromUtf8(strBackup), pMgr->GetUploadDbPath());
    if (*c.szBackup) {
      std::ifstream renamed(strBackup);
      std::string strContent;
      renamed >> strContent;
      EXPECT_EQ("Logsdb.db", strContent) << "the live file moved to the backup name";
    }
    EXPECT_TRUE(std::filesystem::exists(DbFolder() + "/Logsdb.db")) << "a fresh live file";
    const std::string strLog = LogText();
    EXPECT_NE(std::string::npos,
              strLog.find("CLogSysMgr::InitUploadDbMgr: begin " + DbFolder() + "/Logsdb.db" +
                          (*c.szBackup ? "open success" : "open failed")));
    EXPECT_NE(std::string::npos, strLog.find("CLogSysMgr::InitUploadDbMgr: failed "));
  }
}

TEST_F(LogSysMgrTest, UploadFlagTakesOnlyZeroAndOne) {
  WriteConfig("{}");
  auto pMgr = Make();
  struct Step {
    int nValue;
    bool blnAfter;
  };
  const Step steps[] = {{1, true}, {2, true}, {-1, true}, {0, false}, {2, false}, {1, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.nValue);
    pMgr->SetUploadFlag(s.nValue);
    EXPECT_EQ(s.blnAfter, pMgr->IsUploadAllowed());
  }
}

// Run starts are counted by the worker; exits are decided on the loop thread only after
// the texts sent before them were handled, so two run starts and an exit sent back to back
// leave one application running.
TEST_F(LogSysMgrTest, ExitSentRightAfterTwoRunStartsKeepsTheServiceRunning) {
  WriteConfig("{}");
  auto pMgr = Make();
  ASSERT_TRUE(Init(*pMgr));
  pMgr->PushMessage(kRunStart47);
  pMgr->PushMessage(kRunStart48);
  EXPECT_FALSE(pMgr->AppExit(L"47"));
  EXPECT_EQ(1, pMgr->GetAppCount());
  EXPECT_FALSE(pMgr->IsShutdownStarted());
  EXPECT_TRUE(pMgr->AppExit(L"48"));
  EXPECT_TRUE(pMgr->IsShutdownDone());
  // Both run-end records were stored before the database closed.
  EXPECT_EQ("2", SqliteQuery(DbFolder() + "/Logsdb.db",
                             "SELECT COUNT(*) FROM RunPeriod WHERE StartEndFlg = 0;"));
  EXPECT_EQ(1, m_core.Writes("LastEndTime"));
}

TEST_F(LogSysMgrTest, ExitWithoutRunStartShutsDownAtOnce) {
  WriteConfig("{}");
  auto pMgr = Make();
  ASSERT_TRUE(Init(*pMgr));
  EXPECT_TRUE(pMgr->AppExit(L"47"));
  EXPECT_TRUE(pMgr->IsShutdownDone());
  EXPECT_EQ("47|0", SqliteQuery(DbFolder() + "/Logsdb.db",
                                "SELECT ProcessId, StartEndFlg FROM RunPeriod;"));
  EXPECT_FALSE(pMgr->GetThreadMgr()->IsRunning());
  EXPECT_EQ(m_core.Setting("LastStartTime").empty(), false);
  EXPECT_EQ(1, m_core.Writes("LastEndTime"));
  // An exit without a name after the end changes nothing more.
  EXPECT_TRUE(pMgr->AppExit(L""));
  EXPECT_EQ(1, m_core.Writes("LastEndTime"));
}

// The crash of the last application shuts the service down on the worker; the exit
// announcement that follows must neither wait for the stopped worker nor shut down again.
TEST_F(LogSysMgrTest, CrashOfTheLastApplicationThenItsExitAnnouncement) {
  WriteConfig("{}");
  auto pMgr = Make();
  ASSERT_TRUE(Init(*pMgr));
  pMgr->PushMessage(kRunStart47);
  pMgr->PushMessage(kCrash47);
  EXPECT_TRUE(pMgr->AppExit(L"47"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pMgr->IsShutdownDone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(pMgr->IsShutdownDone());
  EXPECT_EQ(1, m_core.Writes("LastEndTime"));
  // The crash's run-end record (application "0") was handled before the close; it names no
  // process id above 0, so it leaves no row, but the crash itself is in the rotated file.
  EXPECT_EQ("1", SqliteQuery(DbFolder() + "/LogsBakdb.db", "SELECT COUNT(*) FROM Fault;"));
  pMgr->Shutdown();  // a second stop changes nothing
  EXPECT_TRUE(pMgr->IsShutdownDone());
  EXPECT_EQ(1, m_core.Writes("LastEndTime"));
}

// The watchdog (a 1 ms period: it expires almost at once), a stop signal's Shutdown and the
// last exit race; the end-of-run times are stored once and the loop, stopped before it ran,
// ends as soon as it starts.
TEST_F(LogSysMgrTest, ShutdownRunsOnceWhoeverAsks) {
  WriteConfig("{}");
  auto pMgr = Make(1ms);
  ASSERT_TRUE(Init(*pMgr));
  std::thread other([&] { pMgr->Shutdown(); });
  EXPECT_TRUE(pMgr->AppExit(L"47"));
  other.join();
  EXPECT_TRUE(pMgr->IsShutdownDone());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, pMgr->Run());
  EXPECT_EQ("begin KxEventServer start.\nKxEventServer start success.\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, m_core.Writes("LastEndTime"));
}

}  // namespace
