// What the collection server receives for one prepared rotated database, byte for byte,
// with both privacy switches off: the payloads must stay exactly those of the golden file
// (made by the pass before the privacy filter existed), whatever the filter does when a
// switch is on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "reporting/SqliteUploadMgr.h"

using collector::CollectorRequest;
using reportingtest::CollectorFixture;
using reportingtest::FakeServiceContext;
using reportingtest::RotatedDb;
using reportingtest::TempDir;

namespace {

// Hostile rows of every uploaded kind: names and accounts in members the switches name and
// in members they do not, paths of every kind, nested values, Unicode and escapes.
void FillHostileDb(RotatedDb& db, const std::string& strDump) {
  db.RunStart(
      1,
      R"({"ProductName":"Kx CAD","ProductVer":"3.1","ProductLan":"de-DE","LicenseType":"pro","LicenseKey":"LK-9"})");
  db.Insert(
      "Users", 1,
      R"({"MsgType":2,"MsgApp":"9","MsgData":{"UserId":1,"UserName":"L\u00e9a Moreau","UserAccount":"CORP\\lea.moreau","Email":"lea.moreau@corp.example","LoginName":"CORP\\lea.moreau","HomeDir":"/home/lea.moreau","userName":"lea","useraccount":"u-0123456789abcdef","Groups":["lea.moreau","cad"]}})");
  db.Insert(
      "Users", 1,
      R"({"MsgType":2,"MsgApp":"9","MsgData":{"UserId":2,"Note":"opened /Users/lea.moreau/Secret/plan.dwg","Share":"//fs01/home/lea.moreau/x.dwg","Url":"file:///Users/lea.moreau/a%20b.dwg","Deep":{"a":{"b":{"c":"C:\\Users\\LEA.MOREAU\\Pl\u00e4ne\\Grundri\u00df 2.dwg"}}}}})");
  db.Insert(
      "Fault", 1,
      "{\"MsgType\":4,\"MsgApp\":\"9\",\"MsgData\":\"{\\\"DwgFileName\\\":\\\"/home/lea.moreau/"
      "\xC3\x9C"
      "bersicht/Geb\xC3\xA4ude 1.dwg\\\",\\\"DumpFileName\\\":\\\"" +
          strDump +
          "\\\",\\\"BreakDownLastCmd\\\":\\\"-INSERT //fs01/home/lea.moreau/blocks/door.dwg\\\","
          "\\\"BreakDownLastOps\\\":\\\"LINE-MOVE\\\",\\\"NoBreakDownTime\\\":2}\"}");
  db.Report(1, "LINE", 3);
  db.Report(1, "MOVE", 1);
  db.RunEnd(1);
  db.RunStart(2, R"({"ProductName":"Kx \"CAD\"","ProductVer":"3.2"})");
  db.Insert(
      "Users", 2,
      R"({"MsgType":2,"MsgApp":"9","MsgData":{"UserId":3,"Owner":"lea.moreau","Author":["x",{"Login":"lea"}]}})");
}

// The payloads of the upload requests in order, one a line, with what differs between runs
// (the temporary folder, the local time, the session id) replaced by fixed marks.
std::string NormalisedPayloads(const std::vector<CollectorRequest>& vecRequests,
                               const std::string& strDir) {
  std::string strOut;
  for (const CollectorRequest& r : vecRequests) {
    if (r.strPath != collector::kUploadPath) continue;
    std::string strPayload = r.strPayload;
    for (size_t nAt = strPayload.find(strDir); nAt != std::string::npos;
         nAt = strPayload.find(strDir, nAt)) {
      strPayload.replace(nAt, strDir.size(), "<DIR>");
    }
    strPayload = std::regex_replace(strPayload, std::regex(R"("localTime":"[^"]*")"),
                                    R"("localTime":"<TIME>")");
    strPayload = std::regex_replace(strPayload, std::regex(R"("sid":"[^"]*")"), R"("sid":"<SID>")");
    strOut += strPayload + "\n";
  }
  return strOut;
}

std::string GoldenPath() {
  return std::string(LOGSYS_TEST_SOURCE_DIR) + "/reporting/golden/switched-off-payloads.txt";
}

}  // namespace

TEST(UploadPayloadTest, SwitchedOffPayloadsAreByteIdenticalToTheGolden) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText(R"(,"RedactPaths":0,"RedactUsers":0)");
  TempDir host;  // the host's dumps: never a file of the database folder
  const std::string strDump = host.File("app.1.dmp");
  ASSERT_TRUE(reportingtest::WriteFile(strDump, "MDMP" + std::string(300, '\x11')));
  const std::string strDb = dir.File("LogsBakdb2.db");
  {
    RotatedDb db(strDb, context);
    FillHostileDb(db, strDump);
  }
  CSqliteUploadMgr upload(context);
  ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
  ASSERT_EQ(CSqliteUploadMgr::PassOutcome::kDelivered, upload.Upload());

  // Both temporary folders read "<DIR>": the dump's path is the host's folder.
  std::string strGot = NormalisedPayloads(collector.Server().GetRequests(), dir.Path());
  for (size_t nAt = strGot.find(host.Path()); nAt != std::string::npos;
       nAt = strGot.find(host.Path(), nAt)) {
    strGot.replace(nAt, host.Path().size(), "<DIR>");
  }
  if (std::getenv("LOGSYS_WRITE_GOLDEN")) {
    ASSERT_TRUE(reportingtest::WriteFile(GoldenPath(), strGot));
  }
  const std::string strGolden = reportingtest::ReadFile(GoldenPath());
  ASSERT_FALSE(strGolden.empty()) << GoldenPath();
  EXPECT_EQ(strGolden, strGot);
}
