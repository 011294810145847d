// The upload worker on its own against an in-process collector: the bounded stop of a
// stuck pass, the wait for the upload flag, one pass at a time from one queue.
#include "service/UploadWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "store/PendingUpload.h"

using reportingtest::CollectorFixture;
using reportingtest::FakeServiceContext;
using reportingtest::RotatedDb;
using reportingtest::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// A rotated file with one user record and the record a rotation writes beside it.
std::string MakePendingFile(const TempDir& dir, const char* szName, int nUserId) {
  // The inner scope ends the RotatedDb before the pending record is written for the same path;
  // nRotatedAt, set to 1000, is the only field given.
  const std::string strDb = dir.File(szName);
  {
    RotatedDb db(strDb);
    db.RunStart(1, "{}");
    db.User(1, nUserId);
  }
  PendingRecord record;
  record.nRotatedAt = 1000;
  EXPECT_TRUE(WritePendingRecord(strDb, record));
  return strDb;
}

// Polls every 20 ms and returns false once the timeout has passed with fnDone still false, so the
// last check can come up to 20 ms before the deadline.
template <typename Fn>
bool WaitUntil(Fn fnDone, std::chrono::milliseconds timeout) {
  const Clock::time_point tEnd = Clock::now() + timeout;
  while (!fnDone()) {
    if (Clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(UploadWorkerTest, StopCancelsAStuckPassAfterItsGraceAndTheFileStaysPending) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  collector::CollectorOptions options;
  // The collector takes the request but never answers, so the pass stays in its transfer until the
  // stop cancels it.
  options.faults.bNeverAnswer = true;
  CollectorFixture collector(dir, options);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText();
  const std::string strDb = MakePendingFile(dir, "LogsBakdb.db", 1);

  CUploadWorker worker(context, CUploadWorker::Hooks{});
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.Start()) << "one worker";
  worker.Enqueue(strDb);
  // One request at the collector shows the pass is in flight before the stop begins.
  ASSERT_TRUE(WaitUntil([&] { return collector.Server().GetRequests().size() == 1; },
                        std::chrono::seconds(20)));
  const Clock::time_point tStop = Clock::now();
  // BeginStop gives a 500 ms grace and Stop waits for the end; the elapsed time is bounded from
  // both sides, at least 450 ms and under 3 s.
  worker.BeginStop(std::chrono::milliseconds(500));
  worker.Stop();
  const auto nMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStop).count();
  // The grace, then the transfer's next progress check (about a second at most).
  EXPECT_GE(nMs, 450);
  EXPECT_LT(nMs, 3000);
  EXPECT_EQ(1u, worker.GetPassCount());
  // The cancelled pass leaves its mark in the pending record (one attempt, not judged, last error
  // cancelled), and the database file stays for a later pass.
  PendingRecord record;
  ASSERT_TRUE(ReadPendingRecord(strDb, record));
  EXPECT_EQ(0, record.nJudged);
  EXPECT_EQ(1, record.nAttempts);
  EXPECT_EQ("cancelled", record.strLastError);
  EXPECT_TRUE(reportingtest::Exists(strDb));
  // Nothing is queued after a stop.
  const size_t nQueued = worker.GetQueuedCount();
  worker.Enqueue(dir.File("LogsBakdb1.db"));
  EXPECT_EQ(nQueued, worker.GetQueuedCount());
}

TEST(UploadWorkerTest, PassesWaitForTheUploadFlagAndRunOneAtATimeInQueueOrder) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  context.m_strConfig = collector.ConfigText();
  const std::string strFirst = MakePendingFile(dir, "LogsBakdb.db", 1);
  const std::string strSecond = MakePendingFile(dir, "LogsBakdb1.db", 2);

  // The hooks are called from the worker's thread while the test reads them, so they count with
  // atomics.
  std::atomic<bool> blnAllowed{false};
  std::atomic<int> nBeforeFirst{0};
  CUploadWorker::Hooks hooks;
  hooks.fnUploadAllowed = [&] { return blnAllowed.load(); };
  hooks.fnBeforeFirstPass = [&] { ++nBeforeFirst; };
  std::atomic<int> nArchived{0};
  hooks.fnArchived = [&] { ++nArchived; };
  CUploadWorker worker(context, hooks);
  worker.Enqueue(strFirst);
  worker.Enqueue(strSecond);
  // Enqueuing a path that is already queued adds nothing: three calls, two entries.
  worker.Enqueue(strFirst);  // already queued: still one entry
  EXPECT_EQ(2u, worker.GetQueuedCount());
  ASSERT_TRUE(worker.Start());
  // For 300 ms with uploading disallowed, no pass may start and no request may reach the
  // collector.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, worker.GetPassCount()) << "uploading is off";
  EXPECT_TRUE(collector.Server().GetRequests().empty());

  // The flag is set before Wake, and then both passes must finish within 30 s.
  blnAllowed = true;
  worker.Wake();
  ASSERT_TRUE(WaitUntil([&] { return worker.GetPassCount() == 2; }, std::chrono::seconds(30)));
  worker.Stop();
  // fnBeforeFirstPass runs once for the two passes, and the records arrive in queue order: UserId
  // 1, then UserId 2.
  EXPECT_EQ(1, nBeforeFirst.load());
  const auto vecRecords = collector.Server().GetRecords();
  ASSERT_EQ(2u, vecRecords.size());
  EXPECT_NE(std::string::npos, vecRecords[0].strJson.find("\"UserId\":1"));
  EXPECT_NE(std::string::npos, vecRecords[1].strJson.find("\"UserId\":2"));
  // After a successful pass the database and its pending record are both gone and fnArchived has
  // run, twice here.
  for (const std::string& strDb : {strFirst, strSecond}) {
    EXPECT_FALSE(reportingtest::Exists(strDb));
    EXPECT_FALSE(reportingtest::Exists(PendingPathFor(strDb)));
  }
  EXPECT_EQ(2, nArchived.load());
}
