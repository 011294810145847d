// The upload pass over a prepared rotated database, delivered to an in-process
// logsys-collector over HTTPS: batches, paging, crash dumps, product information per run
// period, the archive and the owned upload thread.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "reporting/SqliteUploadMgr.h"
#include "store/SqliteSaveMgr.h"

using collector::CollectorRequest;
using reportingtest::CollectorFixture;
using reportingtest::CountPath;
using reportingtest::FakeServiceContext;
using reportingtest::RotatedDb;
using reportingtest::Str;
using reportingtest::TempDir;
using reportingtest::UploadSizes;

namespace {

// Returns a document whose IsObject() is false when the text is not valid JSON, so every caller
// checks IsObject() before indexing members.
rapidjson::Document Parse(const std::string& strJson) {
  rapidjson::Document doc;
  doc.Parse(strJson.c_str());
  return doc;
}

// A rotated file of one run whose crash names the dump "a.dmp", beside a collector the
// context's configuration points at.
struct CrashFile {
  // The members are built in declaration order, not initializer order: dir comes before context
  // and collector, which both read it, and strDb is initialized from dir after dir exists, so
  // reordering the fields would hand them an unbuilt folder.
  CrashFile() : context(dir.Path()), collector(dir) {
    // The configuration has to point at this collector before RotatedDb or any upload reads the
    // context.
    context.m_strConfig = collector.ConfigText();
    // The dump's write result is only recorded here, because a constructor cannot fail a test;
    // Ready() reports it.
    blnDump = reportingtest::WriteFile(host.File("a.dmp"), "dump");
    // db is local to the constructor, so it goes out of scope before any test opens strDb.
    RotatedDb db(strDb, context);
    db.RunStart(1, "{}");
    // The one crash row of run 1 names a dump in host, so anything the pass writes or removes in
    // dir cannot touch it.
    db.Fault(1, host.File("a.dmp"));
  }
  // Tests ASSERT on this before using the file, since a collector that did not start or a dump
  // that was not written would fail later checks for an unrelated reason.
  bool Ready() const { return collector.Started() && blnDump; }

  TempDir dir;
  TempDir host;  // the host's dumps: never a file of the database folder
  FakeServiceContext context;
  CollectorFixture collector;
  const std::string strDb = dir.File("LogsBakdb.db");
  bool blnDump = false;
};

}  // namespace

// One file with two run periods: the request sizes show batches of at most five records, sent
// period by period and table by table.
TEST(SqliteUploadMgrTest, UploadsEveryRunPeriodThenArchivesTheFile) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  TempDir host;  // the host's dumps: never a file of the database folder
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText();
  // The dump is 4 + 40000 + 3 = 40007 bytes, and after decoding it is compared with the record's
  // copy byte for byte.
  const std::string strDump = "MDMP" + std::string(40000, '\x07') + "end";
  ASSERT_TRUE(reportingtest::WriteFile(host.File("app.1.dmp"), strDump));

  const std::string strDb = dir.File("LogsBakdb2.db");
  {
    RotatedDb db(strDb, context);
    db.RunStart(
        1,
        R"({"ProductName":"Kx CAD","ProductVer":"2.1","ProductLan":"zh-CN","LicenseType":"pro","LicenseKey":"LK-1"})");
    // Seven user rows give one batch of 5 and one of 2.
    for (int i = 1; i <= 7; ++i) db.User(1, i);
    db.Fault(1, host.File("app.1.dmp"));
    db.Operation(1, "LINE");  // operations serve the crash context only: never uploaded
    const char* kCommands[] = {"LINE", "LAYER", "QSAVE", "MOVE",  "COPY",   "CIRCLE",
                               "TRIM", "ZOOM",  "ARC",   "ERASE", "OFFSET", "PAN"};
    // Twelve reports give batches of 5, 5 and 2. Each report's count is its position, 1 to 12.
    for (int i = 0; i < 12; ++i) db.Report(1, kCommands[i], i + 1);
    db.RunEnd(1);
    // The second period's run start lacks ProductLan.
    db.RunStart(2, R"({"ProductName":"Kx CAD","ProductVer":"2.2"})");
    db.User(2, 100);
  }
  // Read before the pass, because a delivered pass deletes the .db and leaves only the archive to
  // compare against.
  const std::string strDbBytes = reportingtest::ReadFile(strDb);

  CSqliteUploadMgr upload(context);
  ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
  // A file whose last run start is period 2 reports 3 here.
  EXPECT_EQ(3, upload.GetRunPeriodId());
  EXPECT_EQ(CSqliteUploadMgr::PassOutcome::kDelivered, upload.Upload());
  upload.Close();
  EXPECT_FALSE(upload.IsBusy());

  const std::vector<CollectorRequest> vecRequests = collector.Server().GetRequests();
  ASSERT_FALSE(vecRequests.empty());
  // The key exchange comes first and happens once, even though seven upload requests follow it.
  EXPECT_EQ(collector::kKeyExchangePath, vecRequests[0].strPath);
  EXPECT_EQ(1u, CountPath(vecRequests, collector::kKeyExchangePath));
  // Users 5+2, the crash alone, reports 5+5+2; then period 2's one user.
  EXPECT_EQ((std::vector<size_t>{5, 2, 1, 5, 5, 2, 1}), UploadSizes(vecRequests));
  // The answer code is checked on every request, key exchange included, and the path is printed on
  // failure.
  for (const CollectorRequest& r : vecRequests) EXPECT_EQ(0, r.nAnswerCode) << r.strPath;

  const auto vecRecords = collector.Server().GetRecords();
  // 7 + 1 + 12 + 1 = 21: period 1's users, crash and reports, then period 2's single user. The
  // operation row adds nothing.
  ASSERT_EQ(21u, vecRecords.size());
  // Users in table order, with period 1's product information.
  for (int i = 0; i < 7; ++i) {
    // SCOPED_TRACE tags any failure inside the loop with the record index.
    SCOPED_TRACE(i);
    const auto doc = Parse(vecRecords[i].strJson);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ("event", Str(doc, "type"));
    // The ids run 1 to 7 in the order the rows were stored, so record i holds user i + 1.
    EXPECT_EQ(i + 1, doc["extra"]["UserId"].GetInt());
    EXPECT_EQ("zh-CN", Str(doc, "language"));
    EXPECT_EQ("Kx CAD", Str(doc, "product"));
    EXPECT_EQ("LK-1", Str(doc, "licensekey"));
    // User records carry an empty category; only reports carry their command's category.
    EXPECT_EQ("", Str(doc, "category"));
  }
  // The crash record with its dump.
  const auto crash = Parse(vecRecords[7].strJson);
  ASSERT_TRUE(crash.IsObject());
  EXPECT_EQ("error", Str(crash, "type"));
  // The classification text is compared as stored, with no translation.
  EXPECT_EQ("崩溃", Str(crash, "classify"));
  std::string strGunzipped;
  // The dump travels gzip-compressed and then base64-encoded. The base64 step is undone by a shell
  // pipe and the gzip step by Gunzip. The single quotes around the field are safe because the
  // base64 alphabet has no quote.
  ASSERT_TRUE(reportingtest::Gunzip(
      reportingtest::CommandOutput("printf %s '" + Str(crash, "dumpGzipData") + "' | base64 -d"),
      strGunzipped));
  EXPECT_EQ(strDump, strGunzipped);
  // Reports with their command's category, action and label.
  struct Expected {
    size_t nIndex;
    const char* szCommand;
    const char* szCategory;
    const char* szAction;
    const char* szLabel;
  };
  // Indices follow the order users 0 to 6, crash 7, reports 8 to 19, so PAN, the twelfth report,
  // is 8 + 11 = 19. QSAVE is filed under system, with the command name as its action and an empty
  // label.
  const Expected reports[] = {
      {8, "LINE", "commonCommands", "drawCommand", "LINE"},
      {9, "LAYER", "commonCommands", "editCommand", "LAYER"},
      {10, "QSAVE", "system", "QSAVE", ""},
      {11, "MOVE", "commonCommands", "editCommand", "MOVE"},
      {19, "PAN", "commonCommands", "editCommand", "PAN"},
  };
  for (const Expected& e : reports) {
    SCOPED_TRACE(e.szCommand);
    // The command name sits under extra, while category, action and label are top-level members.
    const auto doc = Parse(vecRecords[e.nIndex].strJson);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(e.szCommand, Str(doc["extra"], "CommandName"));
    EXPECT_EQ(e.szCategory, Str(doc, "category"));
    EXPECT_EQ(e.szAction, Str(doc, "action"));
    EXPECT_EQ(e.szLabel, Str(doc, "label"));
  }
  // Period 2: the product language is empty, not period 1's.
  const auto last = Parse(vecRecords[20].strJson);
  // Record 20 is the only one from period 2.
  EXPECT_EQ(100, last["extra"]["UserId"].GetInt());
  // The language member is empty rather than period 1's zh-CN, so product members are not carried
  // from one run start to the next.
  EXPECT_EQ("", Str(last, "language"));
  // The version member comes from period 2's run start, not period 1's 2.1.
  EXPECT_EQ("2.2", Str(last, "appVersion"));
  // For this two-period file, the report-query failure line is logged exactly once.
  EXPECT_EQ(1u, context.CountLog("Reports查询失败!!!!!!"));

  // The file became LogsBakdb2.zip beside it, a gzip of its bytes, and is gone.
  EXPECT_FALSE(reportingtest::Exists(strDb));
  std::string strArchived;
  ASSERT_TRUE(
      reportingtest::Gunzip(reportingtest::ReadFile(dir.File("LogsBakdb2.zip")), strArchived));
  EXPECT_EQ(strDbBytes, strArchived);
}

// Every row must arrive exactly once and in id order however the pass splits the table into pages.
TEST(SqliteUploadMgrTest, ReadsLargeTablesInPagesAndSendsEveryRowOnce) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText();
  const std::string strDb = dir.File("LogsBakdb.db");
  // 2500 is a multiple of 5, so no short final batch is expected.
  constexpr int kUsers = 2500;
  {
    RotatedDb db(strDb, context);
    db.RunStart(1, "{}");
    // One transaction makes the 2500 inserts a single commit instead of one commit per row.
    db.Exec("BEGIN");
    for (int i = 0; i < kUsers; ++i) db.User(1, i);
    db.Exec("COMMIT");
  }
  CSqliteUploadMgr upload(context);
  ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
  // The outcome is not checked here; the request sizes and records carry the assertions.
  upload.Upload();

  const std::vector<size_t> vecSizes = UploadSizes(collector.Server().GetRequests());
  // 2500 / 5 = 500 upload requests. The key exchange is not among UploadSizes.
  ASSERT_EQ(static_cast<size_t>(kUsers / 5), vecSizes.size());
  for (size_t n : vecSizes) EXPECT_EQ(5u, n);
  const auto vecRecords = collector.Server().GetRecords();
  ASSERT_EQ(static_cast<size_t>(kUsers), vecRecords.size());
  for (int i = 0; i < kUsers; ++i) {
    const auto doc = Parse(vecRecords[i].strJson);
    ASSERT_TRUE(doc.IsObject());
    // ASSERT stops at the first id out of place, so a lost or repeated row does not produce
    // thousands of failures.
    ASSERT_EQ(i, doc["extra"]["UserId"].GetInt()) << "record " << i;
  }
}

// Cases in which no records go out: the outcome decides whether the file is archived or stays as
// it was.
TEST(SqliteUploadMgrTest, PassesThatSendNothingArchiveUnlessUploadingIsOff) {
  struct Case {
    const char* szName;
    bool blnUpload;
    bool blnDebug;
    bool blnRows;             // one run period with a user row
    size_t nRequests;         // requests the collector sees
    size_t nRunPeriodFailed;  // "RunPeriod查询失败!!!!!!" lines
    size_t nReportsFailed;    // "Reports查询失败!!!!!!" lines
    // A cleared upload flag is not a delivery: the pass stops at its first send and the
    // file stays for a later pass.
    CSqliteUploadMgr::PassOutcome outcome;
  };
  using Outcome = CSqliteUploadMgr::PassOutcome;
  // Only the upload-off case has a row to send, so it stops at that send. In the debug case an
  // empty file still logs nine failure lines of each kind and is archived with zero requests.
  const Case cases[] = {
      {"file without run periods", true, false, false, 0, 0, 0, Outcome::kDelivered},
      {"uploading switched off", false, false, true, 0, 0, 0, Outcome::kInterrupted},
      {"debug walks periods 1 to 9 whatever the file holds", true, true, false, 0, 9, 9,
       Outcome::kDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    FakeServiceContext context(dir.Path());
    // Both flags are set on the context before the collector and the upload manager are built from
    // it.
    context.m_blnUpload = c.blnUpload;
    context.m_blnDebug = c.blnDebug;
    CollectorFixture collector(dir);
    ASSERT_TRUE(collector.Started());
    context.m_strConfig = collector.ConfigText();
    const std::string strDb = dir.File("LogsBakdb.db");
    {
      RotatedDb db(strDb, context);
      if (c.blnRows) {
        db.RunStart(1, "{}");
        db.User(1, 1);
      }
    }
    // These bytes are compared either with the archive or with the untouched file, depending on
    // the outcome.
    const std::string strBytes = reportingtest::ReadFile(strDb);
    CSqliteUploadMgr upload(context);
    ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
    EXPECT_EQ(c.outcome, upload.Upload());
    // No case reaches the collector at all, not even for the key exchange.
    EXPECT_EQ(c.nRequests, collector.Server().GetRequests().size());
    EXPECT_EQ(c.nRunPeriodFailed, context.CountLog("RunPeriod查询失败!!!!!!"));
    EXPECT_EQ(c.nReportsFailed, context.CountLog("Reports查询失败!!!!!!"));
    const bool blnDelivered = c.outcome == Outcome::kDelivered;
    // Delivery and archiving go together: the .db is gone exactly when the .zip exists.
    EXPECT_EQ(!blnDelivered, reportingtest::Exists(strDb));
    EXPECT_EQ(blnDelivered, reportingtest::Exists(dir.File("LogsBakdb.zip")));
    if (blnDelivered) {
      std::string strArchived;
      ASSERT_TRUE(
          reportingtest::Gunzip(reportingtest::ReadFile(dir.File("LogsBakdb.zip")), strArchived));
      EXPECT_EQ(strBytes, strArchived);
    } else {
      EXPECT_EQ(strBytes, reportingtest::ReadFile(strDb));
      // Only the upload-off case reaches this branch, so the reason text is pinned for that case
      // alone.
      EXPECT_EQ("uploading switched off", upload.GetInterruptReason());
    }
  }
}

// Uses an HTTPS server the client does not trust. Nothing may reach it, the pass ends at its first
// failed send, and the file stays untouched.
TEST(SqliteUploadMgrTest, UntrustedServerGetsNothingAndTheFileStaysForALaterPass) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture trusted(dir);  // the client trusts this CA only
  ASSERT_TRUE(trusted.Started());
  TempDir otherDir;
  // A second server with default options, started and stopped by hand because it is not wrapped in
  // a fixture.
  collector::CCollectorServer untrusted(collector::CollectorOptions{});
  std::string strError;
  ASSERT_TRUE(untrusted.Start(strError)) << strError;
  // The configuration is built by hand so that both the key-exchange URL and the upload URL point
  // at the untrusted server.
  context.m_strConfig = "{\"ClientRsa\":\"" + untrusted.GetBaseUrl() + collector::kKeyExchangePath +
                        "\",\"SendEvents\":\"" + untrusted.GetBaseUrl() + collector::kUploadPath +
                        "\"}";
  const std::string strDb = dir.File("LogsBakdb.db");
  {
    RotatedDb db(strDb, context);
    db.RunStart(1, "{}");
    db.User(1, 1);
    db.Report(1, "LINE", 1);
  }
  const std::string strBytes = reportingtest::ReadFile(strDb);
  CSqliteUploadMgr upload(context);
  ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
  EXPECT_EQ(CSqliteUploadMgr::PassOutcome::kInterrupted, upload.Upload());
  EXPECT_TRUE(untrusted.GetRequests().empty());
  EXPECT_TRUE(untrusted.GetRecords().empty());
  // The first send failed in the TLS handshake (curl 60) and ended the pass: the second
  // was never tried.
  EXPECT_EQ(1u, context.CountLog(" setResultErrorCode failed: 60"));
  // A send that fails before any answer is not counted as judged.
  EXPECT_EQ(0, upload.GetJudgedSends());
  EXPECT_EQ(strBytes, reportingtest::ReadFile(strDb));
  EXPECT_FALSE(reportingtest::Exists(dir.File("LogsBakdb.zip")));
  // Stopped explicitly, since no fixture owns this server.
  untrusted.Stop();
}

// With the judged-send count set, a pass starts after that many sends. The progress handler then
// sees every count from nResume + 1 to 5, and the dump is packed only if the crash send is made
// again.
TEST(SqliteUploadMgrTest, AResumedPassSkipsTheSendsAlreadyJudged) {
  // Sends of this file, in order: users 1-5, users 6-7, the crash record, reports 1-5,
  // reports 6-7.
  struct Case {
    const char* szName;
    int64_t nResume;
    std::vector<size_t> vecUploads;  // records per upload request
    bool blnDumpPacked;              // the crash record's dump was packed by this pass
  };
  // A resume of 3 skips users 1-5, users 6-7 and the crash record, leaving the two report batches
  // of 5 and 2. A resume of 5 sends nothing and still delivers and archives the file.
  const Case cases[] = {
      {"fresh pass", 0, {5, 2, 1, 5, 2}, true},
      {"first batch judged", 1, {2, 1, 5, 2}, true},
      {"crash record judged", 3, {5, 2}, false},
      {"every send judged", 5, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    FakeServiceContext context(dir.Path());
    CollectorFixture collector(dir);
    ASSERT_TRUE(collector.Started());
    context.m_strConfig = collector.ConfigText();
    TempDir host;  // the host's dumps: never a file of the database folder
    // The dump lives outside dir, so app.zip in dir can only have been written by packing during
    // this pass.
    ASSERT_TRUE(reportingtest::WriteFile(host.File("app.dmp"), "MDMP dump"));
    const std::string strDb = dir.File("LogsBakdb.db");
    {
      RotatedDb db(strDb, context);
      db.RunStart(1, R"({"ProductName":"Kx CAD","ProductLan":"en-US"})");
      for (int i = 1; i <= 7; ++i) db.User(1, i);
      db.Fault(1, host.File("app.dmp"));
      const char* kCommands[] = {"LINE", "LAYER", "QSAVE", "MOVE", "COPY", "CIRCLE", "TRIM"};
      for (int i = 0; i < 7; ++i) db.Report(1, kCommands[i], i + 1);
    }
    std::vector<int64_t> vecProgress;
    CSqliteUploadMgr upload(context);
    ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
    // Both settings are made after Open and before Upload.
    upload.SetResume(c.nResume);
    // The handler receives the running judged count after each send, so a resume of 3 yields {4,
    // 5}.
    upload.SetProgressHandler([&](int64_t n) { vecProgress.push_back(n); });
    EXPECT_EQ(CSqliteUploadMgr::PassOutcome::kDelivered, upload.Upload());
    EXPECT_EQ(c.vecUploads, UploadSizes(collector.Server().GetRequests()));
    // The total includes the skipped sends, so it is 5 in every case.
    EXPECT_EQ(5, upload.GetJudgedSends());
    std::vector<int64_t> vecExpected;
    for (int64_t n = c.nResume + 1; n <= 5; ++n) vecExpected.push_back(n);
    EXPECT_EQ(vecExpected, vecProgress);
    EXPECT_EQ(c.blnDumpPacked, reportingtest::Exists(dir.File("app.zip")));
    // Records after the skipped ones still carry the file's product information.
    for (const auto& record : collector.Server().GetRecords()) {
      EXPECT_EQ("en-US", Str(Parse(record.strJson), "language"));
    }
    EXPECT_FALSE(reportingtest::Exists(strDb));
    EXPECT_TRUE(reportingtest::Exists(dir.File("LogsBakdb.zip")));
  }
}

// The judged count stops at the last send the collector answered. Only a refusal archives the
// file.
TEST(SqliteUploadMgrTest, FailuresInterruptThePassAtTheSendThatWasNotJudged) {
  struct Case {
    const char* szName;
    collector::CollectorFaults faults;
    int nAnswerCode;
    CSqliteUploadMgr::PassOutcome outcome;
    int64_t nJudged;
    std::vector<size_t> vecUploads;
  };
  using Outcome = CSqliteUploadMgr::PassOutcome;
  // The first upload of 5 is accepted, then the connection drops, and the collector logs a second
  // request with no records.
  collector::CollectorFaults dropAfterOne;
  dropAfterOne.nDropAfterAccepted = 1;
  // The one upload request is logged with no records and none is judged.
  collector::CollectorFaults unavailable;
  unavailable.nHttpStatus = 503;
  // No upload request is logged at all, and nothing is judged.
  collector::CollectorFaults endless;
  endless.bEndlessReply = true;
  // A refusal with code 7 judges all three sends (5 users, 2 users, 1 report). The collector keeps
  // none of their records, and GetRefusalCode returns the 7.
  const Case cases[] = {
      {"connection dropped after one accepted upload",
       dropAfterOne,
       0,
       Outcome::kInterrupted,
       1,
       {5, 0}},
      {"503 with a maintenance page", unavailable, 0, Outcome::kInterrupted, 0, {0}},
      {"endless reply", endless, 0, Outcome::kInterrupted, 0, {}},
      // A refusal is a judgement: the records are not sent again, the file is archived,
      // and the pass says it was refused.
      {"refused with a code", {}, 7, Outcome::kRefused, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    FakeServiceContext context(dir.Path());
    collector::CollectorOptions options;
    options.faults = c.faults;
    options.nAnswerCode = c.nAnswerCode;
    CollectorFixture collector(dir, options);
    ASSERT_TRUE(collector.Started());
    context.m_strConfig = collector.ConfigText();
    const std::string strDb = dir.File("LogsBakdb.db");
    {
      RotatedDb db(strDb, context);
      db.RunStart(1, "{}");
      for (int i = 1; i <= 7; ++i) db.User(1, i);
      db.Report(1, "LINE", 1);
    }
    CSqliteUploadMgr upload(context);
    ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
    EXPECT_EQ(c.outcome, upload.Upload());
    EXPECT_EQ(c.nJudged, upload.GetJudgedSends());
    EXPECT_EQ(c.vecUploads, UploadSizes(collector.Server().GetRequests()));
    // Only an interrupted pass leaves the .db in place.
    EXPECT_EQ(c.outcome == Outcome::kInterrupted, reportingtest::Exists(strDb));
    // The refusal code stays 0 whenever the collector answered 0.
    EXPECT_EQ(c.nAnswerCode, upload.GetRefusalCode());
  }
}

// Open accepts any existing file, and an unreadable one is only found by the pass. A missing path
// fails Open without creating a file.
TEST(SqliteUploadMgrTest, AFileThatIsNoDatabaseIsUnreadableAndAMissingOneStaysMissing) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText();
  struct Case {
    const char* szName;
    std::string strContent;  // empty: no file
    bool blnOpens;
  };
  // The second case is the 16-byte SQLite header followed by 200 bytes of filler, which is too
  // short to be a database. An empty content string means no file is written.
  const Case cases[] = {
      {"text, not a database", std::string(8192, 'z'), true},
      {"a database header cut short",
       std::string("SQLite format 3") + std::string(1, '\0') + std::string(200, 'x'), true},
      {"no file", std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string strDb = dir.File("LogsBakdb.db");
    // This clears the previous case's file; a failed remove when nothing is there is harmless.
    std::remove(strDb.c_str());
    if (!c.strContent.empty()) {
      ASSERT_TRUE(reportingtest::WriteFile(strDb, c.strContent));
    }
    CSqliteUploadMgr upload(context);
    ASSERT_EQ(c.blnOpens, upload.Open(WideText::FromUtf8(strDb)));
    if (!c.blnOpens) {
      EXPECT_FALSE(reportingtest::Exists(strDb)) << "never created";
      continue;
    }
    EXPECT_EQ(CSqliteUploadMgr::PassOutcome::kUnreadable, upload.Upload());
    // The pass neither deletes nor archives the unreadable file.
    EXPECT_TRUE(reportingtest::Exists(strDb)) << "the pass leaves it to its owner";
    EXPECT_FALSE(reportingtest::Exists(dir.File("LogsBakdb.zip")));
    // The collector is shared across cases, so this also shows that no earlier case sent anything.
    EXPECT_TRUE(collector.Server().GetRequests().empty());
  }
}

// A judged count larger than the file's two sends is ignored, so the pass sends both batches and
// reports 2 judged.
TEST(SqliteUploadMgrTest, AJudgedCountBeyondTheFilesSendsStartsFromTheFirstSend) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText();
  const std::string strDb = dir.File("LogsBakdb.db");
  {
    RotatedDb db(strDb, context);
    db.RunStart(1, "{}");
    for (int i = 1; i <= 7; ++i) db.User(1, i);
  }
  CSqliteUploadMgr upload(context);
  ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
  upload.SetResume(1000000);
  EXPECT_EQ(CSqliteUploadMgr::PassOutcome::kDelivered, upload.Upload());
  EXPECT_EQ((std::vector<size_t>{5, 2}), UploadSizes(collector.Server().GetRequests()));
  EXPECT_EQ(2, upload.GetJudgedSends());
}

TEST(SqliteUploadMgrTest, ACancelledPassSendsNothingMore) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText();
  const std::string strDb = dir.File("LogsBakdb.db");
  {
    RotatedDb db(strDb, context);
    db.RunStart(1, "{}");
    db.User(1, 1);
  }
  // The flag is already set before Upload starts, so the pass stops before its first request.
  std::atomic<bool> blnCancel{true};
  CSqliteUploadMgr upload(context);
  ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
  upload.SetCancelFlag(&blnCancel);
  EXPECT_EQ(CSqliteUploadMgr::PassOutcome::kInterrupted, upload.Upload());
  EXPECT_EQ("cancelled", upload.GetInterruptReason());
  EXPECT_TRUE(collector.Server().GetRequests().empty());
  // A cancelled pass leaves the file for a later pass.
  EXPECT_TRUE(reportingtest::Exists(strDb));
}

// A crash's send first waits for the service's own copy of its dump: a copy still being
// made leaves the send unmade (the file stays pending), one that is done lets it go.
TEST(SqliteUploadMgrTest, ACrashWaitsForTheServicesCopyOfItsDump) {
  struct Case {
    const char* szName;
    bool blnCopyDone;
    CSqliteUploadMgr::PassOutcome outcome;
    size_t nRecords;
  };
  const Case cases[] = {
      {"copy still being made", false, CSqliteUploadMgr::PassOutcome::kInterrupted, 0},
      {"copy done", true, CSqliteUploadMgr::PassOutcome::kDelivered, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CrashFile file;
    ASSERT_TRUE(file.Ready());
    const std::string& strDb = file.strDb;
    std::atomic<bool> blnCancel{false};
    std::vector<std::string> vecKeys;
    const std::atomic<bool>* pCancelSeen = nullptr;
    CSqliteUploadMgr upload(file.context);
    ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
    upload.SetCancelFlag(&blnCancel);
    // The callback captures by reference and returns the case's answer. It records the key and the
    // cancel pointer it is given.
    upload.SetDumpCopyWait([&](const std::string& strKey, const std::atomic<bool>* pCancel) {
      vecKeys.push_back(strKey);
      pCancelSeen = pCancel;
      return c.blnCopyDone;
    });
    EXPECT_EQ(c.outcome, upload.Upload());
    // The file's single crash triggers exactly one wait.
    ASSERT_EQ(1u, vecKeys.size());
    EXPECT_FALSE(vecKeys[0].empty());
    // The wait receives the same flag handed to SetCancelFlag.
    EXPECT_EQ(&blnCancel, pCancelSeen) << "the wait can be cancelled with the pass";
    // No record is sent while the copy is still being made.
    EXPECT_EQ(c.nRecords, file.collector.Server().GetRecords().size());
    EXPECT_EQ(!c.blnCopyDone, reportingtest::Exists(strDb));
    if (!c.blnCopyDone) {
      EXPECT_EQ("the copy of the crash's dump is still being made", upload.GetInterruptReason());
    }
  }
}

// Close called while a pass is running must wait for it. The pass still finishes, delivering the
// crash record and archiving the file.
TEST(SqliteUploadMgrTest, CloseOnAnotherThreadWaitsForARunningPass) {
  CrashFile file;
  ASSERT_TRUE(file.Ready());
  const std::string& strDb = file.strDb;
  // The pass runs on its own thread, as on the upload worker; Close comes from this one as
  // soon as the pass is seen running (or has ended), and must not close the connection
  // under it.
  auto pUpload = std::make_unique<CSqliteUploadMgr>(file.context);
  ASSERT_TRUE(pUpload->Open(WideText::FromUtf8(strDb)));
  std::atomic<bool> blnEnded{false};
  std::thread hPass([&] {
    pUpload->Upload();
    blnEnded = true;
  });
  while (!pUpload->IsBusy() && !blnEnded.load()) std::this_thread::yield();
  pUpload->Close();
  // Once Close has returned, no pass is still running.
  EXPECT_FALSE(pUpload->IsBusy());
  hPass.join();
  // The single record still carries the dump, so the pass ran to completion instead of stopping at
  // Close.
  ASSERT_EQ(1u, file.collector.Server().GetRecords().size());
  EXPECT_NE(std::string::npos,
            file.collector.Server().GetRecords()[0].strJson.find("\"dumpGzipData\""));
  EXPECT_FALSE(reportingtest::Exists(strDb));
}

// Open fails for an empty path and for a folder that does not exist. Upload then returns kNotOpen
// and never becomes busy.
TEST(SqliteUploadMgrTest, OpenRefusesWhatItCannotRead) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  struct Case {
    const char* szName;
    std::string strPath;
  };
  const Case cases[] = {
      {"empty path", ""},
      {"folder that does not exist", dir.File("missing/LogsBakdb.db")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CSqliteUploadMgr upload(context);
    EXPECT_FALSE(upload.Open(WideText::FromUtf8(c.strPath)));
    EXPECT_EQ(CSqliteUploadMgr::PassOutcome::kNotOpen, upload.Upload());
    EXPECT_FALSE(upload.IsBusy());
  }
}

// Only the file name's last extension is replaced with .zip. Taken names get the first free _N
// suffix.
TEST(SqliteUploadMgrTest, ArchiveNameReplacesTheExtensionAndNeverOverwrites) {
  TempDir dir;
  // The dot in the folder name must not be taken as the file's extension.
  const std::string strFolder = dir.File("app.data");  // a dot in a folder name
  // The path is single-quoted for the shell; the temporary folder's name contains no quote.
  ASSERT_EQ(0, system(("mkdir -p '" + strFolder + "/Logs'").c_str()));
  const std::string strLogs = strFolder + "/Logs";
  // These files make the suffix rule visible: Taken.zip gives Taken_1.zip, and Twice.zip with
  // Twice_1.zip gives Twice_2.zip.
  ASSERT_TRUE(reportingtest::WriteFile(strLogs + "/Taken.zip", "x"));
  ASSERT_TRUE(reportingtest::WriteFile(strLogs + "/Twice.zip", "x"));
  ASSERT_TRUE(reportingtest::WriteFile(strLogs + "/Twice_1.zip", "x"));
  struct Case {
    std::string strDb;
    std::string strArchive;
  };
  const Case cases[] = {
      {strLogs + "/LogsBakdb2.db", strLogs + "/LogsBakdb2.zip"},
      {strLogs + "/LogsBakdb.db", strLogs + "/LogsBakdb.zip"},
      {strLogs + "/LogsBakdb.1.db", strLogs + "/LogsBakdb.1.zip"},
      {strLogs + "/NoExtension", strLogs + "/NoExtension.zip"},
      {strLogs + "/Taken.db", strLogs + "/Taken_1.zip"},
      {strLogs + "/Twice.db", strLogs + "/Twice_2.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strDb);
    EXPECT_EQ(c.strArchive,
              CSqliteUploadMgr::MakeArchivePath(WideText::FromUtf8(c.strDb)).ToUtf8String());
  }
}

// Rows stored after a restart without a new run start land in periods that have no run
// start (or past the last one): every one is sent, with the product members of the nearest
// earlier run start, or empty ones when the file has none.
TEST(SqliteUploadMgrTest, PeriodsWithoutTheirRunStartAreSentToo) {
  // A user id of 0 marks a crash row, which is checked only for its type and product.
  struct Row {
    int nPeriod;
    int nUserId;            // a user row, or 0 for a crash row
    const char* szProduct;  // the product member expected on its record
  };
  struct Case {
    const char* szName;
    std::vector<int> vecRunStarts;  // periods with a run start ("Kx <period>")
    std::vector<Row> vecRows;
  };
  // A huge period such as 1 << 30 (1073741824) still has its record delivered in the same pass,
  // carrying period 1's product.
  const Case cases[] = {
      {"rows after the last run start (killed and restarted)",
       {1},
       {{1, 10, "Kx 1"}, {2, 20, "Kx 1"}, {2, 0, "Kx 1"}, {3, 30, "Kx 1"}}},
      {"a period without its run start between two with one",
       {1, 3},
       {{1, 10, "Kx 1"}, {2, 20, "Kx 1"}, {3, 30, "Kx 3"}, {4, 40, "Kx 3"}}},
      {"no run start at all", {}, {{1, 10, ""}, {2, 20, ""}, {2, 0, ""}}},
      {"a stray huge period costs one period", {1}, {{1, 10, "Kx 1"}, {1 << 30, 20, "Kx 1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    FakeServiceContext context(dir.Path());
    CollectorFixture collector(dir);
    ASSERT_TRUE(collector.Started());
    context.m_strConfig = collector.ConfigText();
    const std::string strDb = dir.File("LogsBakdb3.db");
    {
      RotatedDb db(strDb, context);
      for (int nPeriod : c.vecRunStarts) {
        // The product name carries the period number, so each record shows which run start
        // supplied it.
        db.RunStart(nPeriod, "{\"ProductName\":\"Kx " + std::to_string(nPeriod) + "\"}");
      }
      for (const Row& row : c.vecRows) {
        if (row.nUserId > 0) {
          db.User(row.nPeriod, row.nUserId);
        } else {
          // The crash rows name a dump that was never written, and the pass still counts as
          // delivered.
          db.Fault(row.nPeriod, dir.File("missing.dmp"));
        }
      }
    }
    CSqliteUploadMgr upload(context);
    ASSERT_TRUE(upload.Open(WideText::FromUtf8(strDb)));
    ASSERT_EQ(CSqliteUploadMgr::PassOutcome::kDelivered, upload.Upload());
    const auto vecRecords = collector.Server().GetRecords();
    // One record per row, in the order the case lists them, which is period order.
    ASSERT_EQ(c.vecRows.size(), vecRecords.size());
    for (size_t i = 0; i < vecRecords.size(); ++i) {
      SCOPED_TRACE(i);
      const rapidjson::Document doc = Parse(vecRecords[i].strJson);
      ASSERT_TRUE(doc.IsObject());
      const Row& row = c.vecRows[i];
      EXPECT_EQ(row.szProduct, Str(doc, "product"));
      if (row.nUserId > 0) {
        EXPECT_EQ("event", Str(doc, "type"));
        EXPECT_EQ(row.nUserId, doc["extra"]["UserId"].GetInt());
      } else {
        EXPECT_EQ("error", Str(doc, "type"));
      }
    }
    // A file whose periods lack run starts is archived and deleted like any other delivered file.
    EXPECT_FALSE(reportingtest::Exists(strDb)) << "delivered, archived and deleted";
  }
}
