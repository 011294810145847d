// The progress record of a pending upload: its form, its atomic replacement, the listing
// of pending files at start-up and the retry back-off.
#include "store/PendingUpload.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "support/FileHelpers.h"
#include "support/TempDir.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Writes a full record and checks its on-disk form, then reads it back and replaces it; the two
// time members are set 60 apart only so that a swap between them would show.
TEST(PendingUploadTest, RecordKeepsTheAgreedMembersAndReadsBack) {
  TempDir dir;
  const std::string strDb = dir.File("LogsBakdb2.db");
  PendingRecord record;
  record.nJudged = 3;
  record.nAttempts = 2;
  record.strLastError = "result 28 \"timed out\"";
  record.nNextRetryAt = 1700000060;
  record.nRotatedAt = 1700000000;
  // WritePendingRecord goes through a ".pending.tmp" file beside the database; once it returns
  // true only the ".pending" file is left, with mode 0600.
  ASSERT_TRUE(WritePendingRecord(strDb, record));
  EXPECT_FALSE(Exists(strDb + ".pending.tmp"));
  struct stat st {};
  ASSERT_EQ(0, stat((strDb + ".pending").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  // Other tools read these members by name.
  rapidjson::Document doc;
  doc.Parse(ReadFile(strDb + ".pending").c_str());
  ASSERT_TRUE(doc.IsObject());
  // Only the database's file name is stored, not the folder path handed to the writer.
  EXPECT_STREQ("LogsBakdb2.db", doc["file"].GetString());
  EXPECT_EQ(3, doc["judged"].GetInt64());
  EXPECT_EQ(2, doc["attempts"].GetInt64());
  EXPECT_STREQ("result 28 \"timed out\"", doc["lastError"].GetString());
  EXPECT_EQ(1700000060, doc["nextRetryAt"].GetInt64());
  EXPECT_EQ(1700000000, doc["rotatedAt"].GetInt64());

  PendingRecord back;
  ASSERT_TRUE(ReadPendingRecord(strDb, back));
  EXPECT_EQ("LogsBakdb2.db", back.strFile);
  EXPECT_EQ(3, back.nJudged);
  EXPECT_EQ(2, back.nAttempts);
  EXPECT_EQ(record.strLastError, back.strLastError);
  EXPECT_EQ(1700000060, back.nNextRetryAt);
  EXPECT_EQ(1700000000, back.nRotatedAt);

  // A replacement leaves the new progress whole.
  record.nJudged = 4;
  ASSERT_TRUE(WritePendingRecord(strDb, record));
  ASSERT_TRUE(ReadPendingRecord(strDb, back));
  EXPECT_EQ(4, back.nJudged);
  // Removal also succeeds when no record exists, so calling it twice is fine.
  EXPECT_TRUE(RemovePendingRecord(strDb));
  EXPECT_FALSE(Exists(strDb + ".pending"));
  EXPECT_TRUE(RemovePendingRecord(strDb)) << "nothing left is success";
}

TEST(PendingUploadTest, RecordsThatAreNotOursAreRefused) {
  struct Case {
    const char* szName;
    const char* szText;
    bool blnRead;
    int64_t nJudged;
  };
  // Each case writes raw text as the record, and the caller's record starts with nJudged 99. A
  // refused read keeps 99, while an accepted read replaces the whole record, so a member of the
  // wrong type falls back to 0 rather than keeping 99.
  const Case cases[] = {
      {"truncated", "{\"file\":\"x\",\"judged\":3", false, 0},
      {"not an object", "[1,2]", false, 0},
      {"negative count", "{\"judged\":-1}", false, 0},
      {"empty file", "", false, 0},
      {"wrong types keep defaults", "{\"judged\":\"7\",\"attempts\":1}", true, 0},
      {"unknown members are ignored", "{\"judged\":2,\"extra\":[1]}", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    const std::string strDb = dir.File("LogsBakdb.db");
    ASSERT_TRUE(WriteFile(strDb + ".pending", c.szText));
    PendingRecord record;
    record.nJudged = 99;
    EXPECT_EQ(c.blnRead, ReadPendingRecord(strDb, record));
    // A refused record changes nothing.
    EXPECT_EQ(c.blnRead ? c.nJudged : 99, record.nJudged);
  }
  TempDir dir;
  PendingRecord record;
  EXPECT_FALSE(ReadPendingRecord(dir.File("missing.db"), record));
  // 100000 blanks inside otherwise valid JSON make the record too large for the reader, so it is
  // refused.
  ASSERT_TRUE(WriteFile(dir.File("big.db.pending"), "{\"judged\":1" + std::string(100000, ' ') + "}"));
  EXPECT_FALSE(ReadPendingRecord(dir.File("big.db"), record)) << "oversized record";
}

TEST(PendingUploadTest, BackoffDoublesFromThirtySecondsToAnHourWithinTheJitter) {
  struct Case {
    int64_t nAttempts;
    double fJitter;
    int64_t nSeconds;
  };
  // The cases expect 30 seconds, doubled for each attempt after the first and capped at 3600
  // before the jitter factor is applied. That factor is clamped to 0.8..1.2: attempt 8 gives
  // 30*128 = 3840, capped to 3600, times 1.2 = 4320. Jitter 0.1 acts as 0.8 and 9.0 as 1.2, and
  // attempt 0 counts as 1.
  const Case cases[] = {
      {1, 1.0, 30},   {2, 1.0, 60},     {3, 1.0, 120},   {7, 1.0, 1920}, {8, 1.0, 3600},
      {50, 1.0, 3600}, {1000000, 1.0, 3600}, {1, 0.8, 24}, {1, 1.2, 36},  {8, 1.2, 4320},
      {1, 0.1, 24},    {1, 9.0, 36},    {0, 1.0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nAttempts) + " x " + std::to_string(c.fJitter));
    EXPECT_EQ(c.nSeconds, PendingBackoffSeconds(c.nAttempts, c.fJitter));
  }
}

}  // namespace
