// The real logsysd with the privacy switches: what reaches the collector, what the
// diagnostic log shows, and the modes of the files an operator may share by mistake.
#include <gtest/gtest.h>
#include <pwd.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cipher/Redactor.h"
#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "support/FramingClient.h"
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

// Every string value of a JSON value, at any depth, and inside strings that hold JSON.
void CollectStrings(const rapidjson::Value& value, std::vector<std::string>& vecOut) {
  if (value.IsString()) {
    vecOut.emplace_back(value.GetString(), value.GetStringLength());
    rapidjson::Document inner;
    if (!inner.Parse(value.GetString()).HasParseError() && (inner.IsObject() || inner.IsArray()))
      CollectStrings(inner, vecOut);
  } else if (value.IsArray()) {
    for (const auto& item : value.GetArray()) CollectStrings(item, vecOut);
  } else if (value.IsObject()) {
    for (const auto& member : value.GetObject()) CollectStrings(member.value, vecOut);
  }
}

std::string Lower(std::string str) {
  for (char& ch : str) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return str;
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
    bool blnDump;  // the crash record carries its dump
  };
  const Case cases[] = {
      {"both off (the default)", "", false, false, true},
      {"paths", ",\"RedactPaths\":1", true, false, false},
      {"users", ",\"RedactUsers\":1", false, true, false},
      {"both", ",\"RedactPaths\":1,\"RedactUsers\":1", true, true, false},
      {"both, dumps allowed", ",\"RedactPaths\":1,\"RedactUsers\":1,\"AttachDumpsWhenRedacted\":1",
       true, true, true},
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
    // With the users switch alone the folders stay, but "ann", a word of the user's full
    // name, is masked in them like the name itself.
    const std::string strDrawing =
        c.blnPaths ? "plan 7.dwg"
        : c.blnUsers
            ? "/home/" + CRedactor::UserToken(strSalt, "ann") + "/projects/secret-site/plan 7.dwg"
            : kDrawing;
    EXPECT_EQ(strDrawing, Str(crashExtra, "DwgFileName"));
    EXPECT_EQ(c.blnPaths ? "app.1.dmp" : strDump, Str(crashExtra, "DumpFileName"));
    // A raw dump holds what the filter cannot reach: with a switch on it stays home unless
    // the operator allows it.
    EXPECT_EQ(c.blnDump, Str(crash, "dumpGzipData") != "<absent>");

    // The diagnostic log: owner-only, and masked like the records when a switch is on.
    const auto vecLogs = FilesStartingWith(layout.BinDir() + "/VoSysLog", "Glimra");
    ASSERT_EQ(1u, vecLogs.size());
    EXPECT_EQ(0600, Mode(vecLogs[0]));
    const std::string strLog = reportingtest::ReadFile(vecLogs[0]);
    EXPECT_NE(std::string::npos, strLog.find("SendDataToSrv origin request"))
        << "the payload is logged";
    EXPECT_EQ(!c.blnUsers, strLog.find("Ann Example") != std::string::npos);
    EXPECT_EQ(!c.blnPaths, strLog.find("secret-site") != std::string::npos);
    if (c.blnUsers) {
      EXPECT_NE(std::string::npos, strLog.find(strTokenName));
    }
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

// Hostile values sent as a host would, with both switches on: no raw user name, account,
// login, home folder, host name or path component before the last one reaches the
// collector, whether the value sits in a member the switches name or not, in an array,
// three levels deep, inside the crash context the service composes, or in a file written
// before the service started (whose names were never seen live).
TEST_F(LogsysdPrivacyTest, NoHostileValueLeavesRawWithBothSwitchesOn) {
  reportingtest::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  CollectorFixture collector(dir, collector::CollectorOptions());
  ASSERT_TRUE(collector.Started());
  LogsysdLayout layout(collector.ConfigText(",\"Log\":1,\"Interval\":0,\"CaFile\":\"" +
                                            collector.CaFile() +
                                            "\",\"RedactPaths\":1,\"RedactUsers\":1"));
  ASSERT_TRUE(layout.WriteSettings(reportingtest::kUploadLongAgoSettings));
  char szHost[256] = {};
  ASSERT_EQ(0, gethostname(szHost, sizeof(szHost) - 1));
  const std::string strHost = szHost;
  const struct passwd* pPw = getpwuid(getuid());
  ASSERT_NE(nullptr, pPw);
  const std::string strLogin = pPw->pw_name;
  const std::string strHome = layout.Home();

  // A file of an earlier run: its user is named only in its own Users rows.
  const std::string strDbFolder = layout.DataDir() + "/root/prod/Logs";
  std::filesystem::create_directories(strDbFolder);
  {
    RotatedDb db(strDbFolder + "/Logsdb.db");
    db.RunStart(1, R"({"ProductName":"Kx CAD","ProductVer":"3.0"})");
    db.Insert(
        "Users", 1,
        R"({"MsgType":2,"MsgApp":"9","MsgData":{"UserId":7,"UserName":"Marta Quill-Ortega"}})");
    db.Insert(
        "Users", 1,
        R"({"MsgType":2,"MsgApp":"9","MsgData":{"UserId":8,"Note":"handed over by MARTA QUILL-ORTEGA"}})");
  }

  struct Case {
    const char* szName;
    std::string strData;  // the MsgData of one user record
  };
  const Case cases[] = {
      // Hosts send UTF-8 as it is: the store doubles every backslash, so a \u escape
      // would reach the filter as plain text.
      {"the user",
       "{\"UserId\":1,\"UserName\":\"L\xC3\xA9"
       "a Moreau\",\"UserAccount\":\"CORP\\\\lea.moreau\"}"},
      {"email", R"({"Email":"lea.moreau@corp.example"})"},
      {"login name", R"({"LoginName":"CORP\\lea.moreau"})"},
      {"home folder member", R"({"HomeDir":"/home/lea.moreau"})"},
      {"lower-case members",
       R"({"userName":"Lea.Moreau","useraccount":"LEA.MOREAU@CORP.EXAMPLE"})"},
      {"a name shaped like a token", R"({"UserName":"u-0123456789abcdef"})"},
      {"values inside arrays",
       R"({"Recent":["x","opened /Users/lea.moreau/Secret/plan.dwg","lea.moreau"]})"},
      {"network path with forward slashes", R"({"Share":"//fs01/home/lea.moreau/x.dwg"})"},
      {"network path with backslashes", R"({"Share":"\\\\fs01\\home\\lea.moreau\\y.dwg"})"},
      {"file URL", R"({"Url":"file:///Users/lea.moreau/Riverside/a.dwg"})"},
      {"path in free text", R"({"Note":"opened /Users/lea.moreau/Secret/plan.dwg"})"},
      {"path inside a drawing name with Unicode",
       "{\"DwgFileName\":\"/Projekte/\xC3\x9C"
       "bersicht/Pl\xC3\xA4ne \xE2\x80\x93 L\xC3\xA9"
       "a Moreau.dwg\"}"},
      {"three levels deep, mixed case",
       R"({"a":{"b":{"c":"C:\\Users\\Lea.Moreau\\Riverside\\x.dwg by LEA.MOREAU"}}})"},
      {"the host name", "{\"Note\":\"synced from " + strHost + "\"}"},
      {"the local login and home folder",
       "{\"Note\":\"run as " + strLogin + " in " + strHome + "/plans/a.dwg\"}"},
      {"a string holding JSON",
       R"({"Blob":"{\"Owner\":\"lea.moreau\",\"Where\":\"/srv/fs01/q.dwg\"}"})"},
  };

  ChildProcess process(layout.Binary(), {"root;prod;1;tag"}, layout.Environment());
  ASSERT_TRUE(process.WaitForOutput("begin KxEventServer start."))
      << process.Out() << process.Err();
  ASSERT_TRUE(WaitUntilServing(process));
  {
    testsupport::FramingClient client;
    ASSERT_TRUE(client.IsConnected());
    auto send = [&](const std::string& strJson) {
      ASSERT_TRUE(client.SendMessage("74;2025;" + strJson)) << strJson;
    };
    // A second application keeps the service running after the first one's crash, so the
    // crash's file is uploaded in this run.
    send(R"({"MsgType":1,"MsgApp":"4712","MsgData":{"ProductName":"KxCAD","ProductVer":"1.0"}})");
    send(R"({"MsgType":1,"MsgApp":"4711","MsgData":{"ProductName":"KxCAD","ProductVer":"1.0"}})");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.szName);
      send(R"({"MsgType":2,"MsgApp":"4711","MsgData":)" + c.strData + "}");
    }
    // The crash context the service composes: a command name holding a path and one
    // holding the user's name.
    send(R"({"MsgType":3,"MsgApp":"4711","MsgData":{"CommandName":"LINE"}})");
    send(
        R"({"MsgType":5,"MsgApp":"4711","CmdName":"-INSERT //fs01/home/lea.moreau/blocks/door.dwg","MsgData":{"CommandName":{"MsgType":"commandBegin","CommandName":"-INSERT //fs01/home/lea.moreau/blocks/door.dwg"}}})");
    send(R"({"MsgType":5,"MsgApp":"4711","MsgData":{"CommandName":"SAVE_Lea.Moreau"}})");
    send(
        R"({"MsgType":4,"MsgApp":"4711","MsgData":{"DwgFileName":"\\\\fs01\\home\\lea.moreau\\door.dwg","DumpFileName":")" +
        strHome + R"(/dumps/app.dmp"}})");
  }
  // The crash rotates the file for upload; wait for its record, then stop (the stop waits
  // for the running pass).
  bool blnCrashSeen = false;
  for (int i = 0; i < 600 && !blnCrashSeen; ++i) {
    for (const auto& r : collector.Server().GetRecords()) {
      blnCrashSeen |= r.strJson.find("\"type\":\"error\"") != std::string::npos;
    }
    if (!blnCrashSeen)
      collector.Server().WaitForRequests(collector.Server().GetRequests().size() + 1,
                                         std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(blnCrashSeen) << ReadDiagLog(layout);
  process.Signal(SIGTERM);
  ASSERT_EQ(0, process.WaitExit(std::chrono::seconds(120))) << process.Err();

  std::vector<std::string> vecSecrets = {"lea.moreau",
                                         "L\xC3\xA9"
                                         "a Moreau",
                                         "l\xC3\xA9"
                                         "a moreau",
                                         "CORP\\",
                                         "corp.example",
                                         "u-0123456789abcdef",
                                         "Marta Quill-Ortega",
                                         "fs01",
                                         "Secret",
                                         "Riverside",
                                         "Users",
                                         "\xC3\x9C"
                                         "bersicht",
                                         "Projekte",
                                         "blocks",
                                         "/home",
                                         "/srv",
                                         strHome};
  // A host name under three characters is replaced only as a whole value, never searched.
  if (strHost.size() >= 3) vecSecrets.push_back(strHost);
  std::vector<std::string> vecAll;
  size_t nCrashes = 0;
  const auto vecRecords = collector.Server().GetRecords();
  for (const auto& r : vecRecords) {
    rapidjson::Document doc;
    doc.Parse(r.strJson.c_str());
    ASSERT_TRUE(doc.IsObject()) << r.strJson;
    if (Str(doc, "type") == "error") {
      ++nCrashes;
      EXPECT_EQ("<absent>", Str(doc, "dumpGzipData")) << "no dump with a switch on";
    }
    EXPECT_EQ(0u, Str(doc, "deviceName").rfind("h-", 0)) << Str(doc, "deviceName");
    CollectStrings(doc, vecAll);
  }
  EXPECT_EQ(1u, nCrashes);
  // Every record of both files arrived (users, the crash, LINE's usage), so the check
  // below looked at them all.
  EXPECT_EQ(2u + std::size(cases) + 1u + 1u, vecRecords.size());
  for (const std::string& strValue : vecAll) {
    for (const std::string& strSecret : vecSecrets) {
      EXPECT_EQ(std::string::npos, Lower(strValue).find(Lower(strSecret)))
          << "\"" << strSecret << "\" in " << strValue;
    }
    if (strLogin.size() >= 3) {
      // The login as a word (it may be a common word such as "root").
      const std::string strLow = Lower(strValue);
      for (size_t nAt = strLow.find(Lower(strLogin)); nAt != std::string::npos;
           nAt = strLow.find(Lower(strLogin), nAt + 1)) {
        const size_t nEnd = nAt + strLogin.size();
        const bool blnWordBefore =
            nAt > 0 && std::isalnum(static_cast<unsigned char>(strLow[nAt - 1]));
        const bool blnWordAfter =
            nEnd < strLow.size() && std::isalnum(static_cast<unsigned char>(strLow[nEnd]));
        EXPECT_TRUE(blnWordBefore || blnWordAfter) << "login in " << strValue;
      }
    }
  }
  // What is meant to stay, stays: last components, the crash context's shape, the tokens.
  const std::string strSalt =
      IniValue(reportingtest::ReadFile(layout.SettingsFile()), "RedactSalt");
  const std::string strLea = CRedactor::UserToken(strSalt, "lea.moreau");
  auto has = [&](const std::string& strWanted) {
    return std::find(vecAll.begin(), vecAll.end(), strWanted) != vecAll.end();
  };
  EXPECT_TRUE(has("opened plan.dwg"));
  EXPECT_TRUE(has("-INSERT door.dwg")) << "BreakDownLastCmd";
  EXPECT_TRUE(has("SAVE_" + strLea + "--INSERT door.dwg")) << "BreakDownLastOps";
  EXPECT_TRUE(has("Pl\xC3\xA4ne \xE2\x80\x93 " +
                  CRedactor::UserToken(strSalt,
                                       "L\xC3\xA9"
                                       "a Moreau") +
                  ".dwg"));
  EXPECT_TRUE(has("x.dwg by " + strLea));
  EXPECT_TRUE(has("handed over by " + CRedactor::UserToken(strSalt, "Marta Quill-Ortega")));
  EXPECT_TRUE(has(CRedactor::UserToken(strSalt, "u-0123456789abcdef")));
}
