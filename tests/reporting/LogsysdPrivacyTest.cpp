// The real logsysd with the privacy switches: what reaches the collector, what the
// diagnostic log shows, and the modes of the files an operator may share by mistake.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cipher/Redactor.h"
#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "support/LogsysdHarness.h"

using reportingtest::CollectorFixture;
using reportingtest::RotatedDb;
using reportingtest::Str;

namespace {

const char kDrawing[] = "/home/ann/projects/secret-site/plan 7.dwg";

// The mode bits of a file; -1 when it cannot be read.
int Mode(const std::string& strPath) {
  struct stat st {};
  return stat(strPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Every regular file below strFolder whose name starts with strPrefix.
std::vector<std::string> FilesStartingWith(const std::string& strFolder,
                                           const std::string& strPrefix) {
  std::vector<std::string> vec;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(strFolder, ec)) {
    if (e.path().filename().string().rfind(strPrefix, 0) == 0) vec.push_back(e.path().string());
  }
  return vec;
}

}  // namespace

class LogsysdPrivacyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

TEST_F(LogsysdPrivacyTest, SwitchesRedactWhatLeavesAndWhatIsLogged) {
  struct Case {
    const char* szName;
    const char* szSwitches;
    bool blnPaths, blnUsers;
  };
  const Case cases[] = {
      {"both off (the default)", "", false, false},
      {"paths", ",\"RedactPaths\":1", true, false},
      {"users", ",\"RedactUsers\":1", false, true},
      {"both", ",\"RedactPaths\":1,\"RedactUsers\":1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    reportingtest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    CollectorFixture collector(dir, collector::CollectorOptions());
    ASSERT_TRUE(collector.Started());
    LogsysdLayout layout(collector.ConfigText(",\"Log\":1,\"Interval\":0,\"CaFile\":\"" +
                                              collector.CaFile() + "\"" + c.szSwitches));
    ASSERT_TRUE(layout.WriteSettings(reportingtest::kUploadLongAgoSettings));
    const std::string strDbFolder = layout.DataDir() + "/root/prod/Logs";
    std::filesystem::create_directories(strDbFolder);
    const std::string strDump = dir.File("app.1.dmp");
    ASSERT_TRUE(reportingtest::WriteFile(strDump, "MDMP" + std::string(100, '\x22')));
    {
      RotatedDb db(strDbFolder + "/Logsdb.db");
      db.RunStart(1, R"({"ProductName":"Kx CAD","ProductVer":"3.0","ProductLan":"en-US"})");
      db.Insert(
          "Users", 1,
          R"({"MsgType":2,"MsgApp":"9","MsgData":{"UserId":5,"UserName":"Ann Example","UserAccount":"CORP-ann"}})");
      db.Insert("Fault", 1,
                std::string(R"({"MsgType":4,"MsgApp":"9","MsgData":"{\"DwgFileName\":\")") +
                    kDrawing + R"(\",\"DumpFileName\":\")" + strDump + R"(\"}"})");
    }

    ChildProcess process(layout.Binary(), {"root;prod;1;tag"}, layout.Environment());
    ASSERT_TRUE(process.WaitForOutput("begin KxEventServer start."))
        << process.Out() << process.Err();
    process.Signal(SIGTERM);  // the shutdown waits for the running upload
    ASSERT_EQ(0, process.WaitExit(std::chrono::seconds(120))) << process.Err();

    const std::string strSalt =
        IniValue(reportingtest::ReadFile(layout.SettingsFile()), "RedactSalt");
    if (c.blnUsers || c.blnPaths) {
      EXPECT_EQ(64u, strSalt.size()) << "one salt per installation, kept with the settings";
    } else {
      EXPECT_EQ("", strSalt) << "no switch, no salt";
    }
    const auto vecRecords = collector.Server().GetRecords();
    ASSERT_EQ(2u, vecRecords.size());
    rapidjson::Document user, crash;
    user.Parse(vecRecords[0].strJson.c_str());
    crash.Parse(vecRecords[1].strJson.c_str());
    ASSERT_TRUE(user.IsObject() && crash.IsObject());
    const rapidjson::Value& userExtra = user["extra"];
    const rapidjson::Value& crashExtra = crash["extra"];
    const std::string strTokenName = CRedactor::UserToken(strSalt, "Ann Example");
    const std::string strTokenAccount = CRedactor::UserToken(strSalt, "CORP-ann");
    EXPECT_EQ(c.blnUsers ? strTokenName : "Ann Example", Str(userExtra, "UserName"));
    EXPECT_EQ(c.blnUsers ? strTokenAccount : "CORP-ann", Str(userExtra, "UserAccount"));
    EXPECT_EQ(5, userExtra["UserId"].GetInt());
    EXPECT_EQ(c.blnPaths ? "plan 7.dwg" : kDrawing, Str(crashExtra, "DwgFileName"));
    EXPECT_EQ(c.blnPaths ? "app.1.dmp" : strDump, Str(crashExtra, "DumpFileName"));
    EXPECT_FALSE(Str(crash, "dumpGzipData").empty()) << "the dump is still found and sent";

    // The diagnostic log: owner-only, and masked like the records when a switch is on.
    const auto vecLogs = FilesStartingWith(layout.BinDir() + "/VoSysLog", "Glimra");
    ASSERT_EQ(1u, vecLogs.size());
    EXPECT_EQ(0600, Mode(vecLogs[0]));
    const std::string strLog = reportingtest::ReadFile(vecLogs[0]);
    EXPECT_NE(std::string::npos, strLog.find("SendDataToSrv origin request"))
        << "the payload is logged";
    EXPECT_EQ(!c.blnUsers, strLog.find("Ann Example") != std::string::npos);
    EXPECT_EQ(!c.blnPaths, strLog.find("secret-site") != std::string::npos);
    if (c.blnUsers) EXPECT_NE(std::string::npos, strLog.find(strTokenName));
    // status.json: owner-only too, and it says the service stopped after a delivery.
    EXPECT_EQ(0600, Mode(strDbFolder + "/status.json"));
    rapidjson::Document status;
    const std::string strStatus = reportingtest::ReadFile(strDbFolder + "/status.json");
    status.Parse(strStatus.c_str());
    ASSERT_TRUE(status.IsObject()) << strStatus;
    EXPECT_EQ("stopped", Str(status, "state"));
    EXPECT_GT(status["lastUploadOk"].GetInt64(), 1000);
    EXPECT_EQ(0u, status["pendingUploads"].Size());
  }
}
