// The real logsysd uploading to logsys-collector: a start-up rotation with uploading
// allowed, switched off, towards an untrusted server and through a session error. The
// service is stopped with SIGTERM right after start-up, so the upload that is still running
// must hold the shutdown until it has finished (it has a few seconds; these passes need far
// less against a local collector).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "support/LogsysdHarness.h"
#include "tools/collector/CollectorCert.h"

using collector::CollectorRequest;
using reportingtest::CollectorFixture;
using reportingtest::CountPath;
using reportingtest::RotatedDb;
using reportingtest::Str;
using reportingtest::UploadSizes;

namespace {

const char kArgsUploadOn[] = "root;prod;1;tag";
const char kArgsUploadOff[] = "root;prod;0;tag";

}  // namespace

class LogsysdUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Our own loopback where the system allows it: port 6868 cannot meet another logsysd,
    // and the in-process collector moves into the same namespace.
    IsolateNetwork();
  }
};

TEST_F(LogsysdUploadTest, StartUpRotationReachesTheCollector) {
  struct Case {
    const char* szName;
    const char* szArgs;
    bool blnTrustCollector;
    bool blnSessionErrorFirst;
    int nAnswerCode;
    size_t nKeyExchanges;
    std::vector<size_t> vecUploads;  // records per upload request, in order
    bool blnArchived;                // rotated file compressed and removed
    bool blnPending;                 // kept beside a progress record for a later pass
  };
  const Case cases[] = {
      {"uploading allowed", kArgsUploadOn, true, false, 0, 1, {5, 2, 1, 5, 5, 2}, true, false},
      {"session error on the first upload", kArgsUploadOn, true, true, 0, 2,
       {0, 5, 2, 1, 5, 5, 2}, true, false},
      // A refusal is the server's judgement: the file is archived as when it accepts.
      {"refused with a code", kArgsUploadOn, true, false, 7, 1, {0, 0, 0, 0, 0, 0}, true, false},
      // No session: nothing was judged, so nothing is archived and the file stays pending.
      {"untrusted certificate", kArgsUploadOn, false, false, 0, 0, {}, false, true},
      {"uploading switched off", kArgsUploadOff, true, false, 0, 0, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    reportingtest::TempDir dir;
    collector::CollectorOptions options;
    options.bSessionErrorFirst = c.blnSessionErrorFirst;
    options.nAnswerCode = c.nAnswerCode;
    CollectorFixture collector(dir, options);
    ASSERT_TRUE(collector.Started());
    // A CA that signed nothing the collector presents, for the untrusted case.
    collector::CollectorTls other;
    std::string strError;
    ASSERT_TRUE(collector::MakeCollectorTls(other, strError)) << strError;
    ASSERT_TRUE(reportingtest::WriteFile(dir.File("other-ca.pem"), other.strCaCertPem));
    const std::string strCaFile = c.blnTrustCollector ? collector.CaFile() : dir.File("other-ca.pem");

    LogsysdLayout layout(collector.ConfigText(",\"Log\":1,\"Interval\":0,\"CaFile\":\"" + strCaFile + "\""));
    // The last upload was long ago: the start-up rotates the live database.
    ASSERT_TRUE(layout.WriteSettings(reportingtest::kUploadLongAgoSettings));
    const std::string strDbFolder = layout.DataDir() + "/root/prod/Logs";
    std::filesystem::create_directories(strDbFolder);
    const std::string strDump = "MDMP" + std::string(5000, '\x11');
    ASSERT_TRUE(reportingtest::WriteFile(dir.File("app.1.dmp"), strDump));
    {
      RotatedDb db(strDbFolder + "/Logsdb.db");
      db.RunStart(1, R"({"ProductName":"Kx CAD","ProductVer":"3.0","ProductLan":"en-US","LicenseKey":"LK-9"})");
      for (int i = 1; i <= 7; ++i) db.User(1, i);
      db.Fault(1, dir.File("app.1.dmp"));
      const char* kCommands[] = {"LINE", "LAYER", "QSAVE", "MOVE", "COPY", "CIRCLE",
                                 "TRIM", "ZOOM", "ARC", "ERASE", "OFFSET", "PAN"};
      for (int i = 0; i < 12; ++i) db.Report(1, kCommands[i], i + 1);
    }
    const std::string strDbBytes = reportingtest::ReadFile(strDbFolder + "/Logsdb.db");

    ChildProcess process(layout.Binary(), {c.szArgs}, layout.Environment());
    ASSERT_TRUE(process.WaitForOutput("begin KxEventServer start.")) << process.Out() << process.Err();
    // A pass not yet begun when the stop comes stays pending for the next start; this test
    // is about what one whole pass does, so the stop waits until the pass has decided: the
    // file archived, or its progress record showing an attempt.
    const std::string strRotatedFile = strDbFolder + "/LogsBakdb.db";
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::strcmp(c.szArgs, kArgsUploadOff) != 0 &&
           std::chrono::steady_clock::now() < tDeadline) {
      if (reportingtest::Exists(strDbFolder + "/LogsBakdb.zip")) break;
      rapidjson::Document pending;
      pending.Parse(reportingtest::ReadFile(strRotatedFile + ".pending").c_str());
      if (pending.IsObject() && pending.HasMember("lastError") &&
          pending["lastError"].IsString() && pending["lastError"].GetStringLength() > 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    process.Signal(SIGTERM);
    EXPECT_EQ(0, process.WaitExit(std::chrono::seconds(120))) << process.Err();

    const std::vector<CollectorRequest> vecRequests = collector.Server().GetRequests();
    EXPECT_EQ(c.nKeyExchanges, CountPath(vecRequests, collector::kKeyExchangePath));
    EXPECT_EQ(c.vecUploads, UploadSizes(vecRequests));
    const auto vecRecords = collector.Server().GetRecords();
    if (c.nAnswerCode == 0 && !c.vecUploads.empty()) {
      ASSERT_EQ(20u, vecRecords.size());
      rapidjson::Document crash;
      crash.Parse(vecRecords[7].strJson.c_str());
      ASSERT_TRUE(crash.IsObject());
      EXPECT_EQ("error", Str(crash, "type"));
      std::string strGunzipped;
      ASSERT_TRUE(reportingtest::Gunzip(
          reportingtest::CommandOutput("printf %s '" + Str(crash, "dumpGzipData") +
                                       "' | base64 -d"),
          strGunzipped));
      EXPECT_EQ(strDump, strGunzipped);
      rapidjson::Document report;
      report.Parse(vecRecords[9].strJson.c_str());  // LAYER
      ASSERT_TRUE(report.IsObject());
      EXPECT_EQ("commonCommands", Str(report, "category"));
      EXPECT_EQ("editCommand", Str(report, "action"));
      EXPECT_EQ("LAYER", Str(report, "label"));
      EXPECT_EQ("en-US", Str(report, "language"));
      EXPECT_EQ("PC", Str(report, "deviceType"));
    } else {
      EXPECT_TRUE(vecRecords.empty());
    }

    const std::string strRotated = strDbFolder + "/LogsBakdb.db";
    const std::string strArchive = strDbFolder + "/LogsBakdb.zip";
    EXPECT_EQ(!c.blnArchived, reportingtest::Exists(strRotated));
    EXPECT_EQ(c.blnArchived, reportingtest::Exists(strArchive));
    EXPECT_EQ(c.blnPending, reportingtest::Exists(strRotated + ".pending"));
    if (c.blnArchived) {
      std::string strArchived;
      ASSERT_TRUE(reportingtest::Gunzip(reportingtest::ReadFile(strArchive), strArchived));
      EXPECT_EQ(strDbBytes, strArchived);
      EXPECT_NE("1000", IniValue(reportingtest::ReadFile(layout.SettingsFile()), "LastUploadTime"));
    } else {
      EXPECT_EQ(strDbBytes, reportingtest::ReadFile(strRotated));
      EXPECT_EQ("1000", IniValue(reportingtest::ReadFile(layout.SettingsFile()), "LastUploadTime"));
    }
  }
}
