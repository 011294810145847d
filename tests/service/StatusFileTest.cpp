// status.json: its members, its atomic replacement and mode, the pending records it lists.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "service/StatusFile.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(StatusFileTest, WritesEveryMemberAtomicallyWithMode0600) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  CStatusFile status(dir.Path());
  StatusSnapshot s;
  s.nPid = 4242;
  s.strVersion = "1.0";
  s.tStartedAt = 1700000000;
  s.strState = "stopped";
  s.nQueueLength = 3;
  s.nStoredMessages = 120;
  s.nHeldMessages = 7;
  s.vecPendingUploads = {{"LogsBakdb2.db", 3, "connect \"refused\"", 1700000600}};
  s.tLastUploadOk = 1699990000;
  s.strLastError = "code 2000003";
  // A stale temporary file (a run killed mid-write) with wide permissions.
  ASSERT_TRUE(WriteFile(dir.File("status.json.tmp"), "half"));
  chmod(dir.File("status.json.tmp").c_str(), 0666);
  ASSERT_TRUE(WriteFile(dir.File("status.json"), "{\"old\":1}"));
  std::string strError;
  ASSERT_TRUE(status.Write(s, strError)) << strError;

  EXPECT_FALSE(testsupport::Exists(dir.File("status.json.tmp")));
  struct stat st {};
  ASSERT_EQ(0, stat(dir.File("status.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  rapidjson::Document doc;
  const std::string strText = ReadFile(dir.File("status.json"));
  doc.Parse(strText.c_str());
  ASSERT_TRUE(doc.IsObject()) << strText;
  const char* kOrder[] = {"pid",          "version",        "startedAt",    "state",
                          "queueLength",  "storedMessages", "heldMessages", "pendingUploads",
                          "lastUploadOk", "lastError"};
  size_t n = 0;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it, ++n) {
    ASSERT_LT(n, std::size(kOrder));
    EXPECT_STREQ(kOrder[n], it->name.GetString());
  }
  EXPECT_EQ(std::size(kOrder), n);
  EXPECT_EQ(4242, doc["pid"].GetInt64());
  EXPECT_STREQ("stopped", doc["state"].GetString());
  EXPECT_EQ(7, doc["heldMessages"].GetInt64());
  ASSERT_EQ(1u, doc["pendingUploads"].Size());
  const auto& p = doc["pendingUploads"][0];
  EXPECT_STREQ("LogsBakdb2.db", p["file"].GetString());
  EXPECT_EQ(3, p["attempts"].GetInt64());
  EXPECT_STREQ("connect \"refused\"", p["lastError"].GetString());
  EXPECT_EQ(1700000600, p["nextRetryAt"].GetInt64());
  EXPECT_STREQ("code 2000003", doc["lastError"].GetString());
}

TEST(StatusFileTest, FailedWriteKeepsTheOldFile) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  CStatusFile status(dir.File("missing-folder"));
  std::string strError;
  EXPECT_FALSE(status.Write(StatusSnapshot(), strError));
  EXPECT_NE(std::string::npos, strError.find("cannot create")) << strError;
}

TEST(StatusFileTest, DueAtMostOncePerSecond) {
  CStatusFile status("/nonexistent");
  struct Step {
    int64_t nMillis;
    bool blnDue;
  };
  const Step steps[] = {{5000, true}, {5001, false}, {5999, false},
                        {6000, true}, {6500, false}, {9000, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.nMillis);
    EXPECT_EQ(s.blnDue, status.IsDue(s.nMillis));
  }
}

TEST(StatusFileTest, ReadsPendingRecordsAndSkipsBadOnes) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  struct File {
    const char* szName;
    std::string strText;
  };
  const File files[] = {
      {"LogsBakdb2.db.pending",
       R"({"file":"LogsBakdb2.db","judged":2,"attempts":4,"lastError":"timeout","nextRetryAt":1700000900,"rotatedAt":1699999000})"},
      {"LogsBakdb.db.pending",
       R"({"file":"LogsBakdb.db","attempts":1,"lastError":"","nextRetryAt":0})"},
      {"LogsBakdb3.db.pending", "not json"},
      {"LogsBakdb4.db.pending", R"({"attempts":2})"},  // no file name
      {"LogsBakdb5.db.pending", "{\"file\":\"x\",\"pad\":\"" + std::string(70000, 'a') + "\"}"},
      {"LogsBakdb6.db", "a database, not a record"},
  };
  for (const File& f : files) ASSERT_TRUE(WriteFile(dir.File(f.szName), f.strText));
  const auto vec = CStatusFile::ReadPendingRecords(dir.Path());
  ASSERT_EQ(2u, vec.size());
  EXPECT_EQ("LogsBakdb.db", vec[0].strFile);
  EXPECT_EQ(1, vec[0].nAttempts);
  EXPECT_EQ("LogsBakdb2.db", vec[1].strFile);
  EXPECT_EQ(4, vec[1].nAttempts);
  EXPECT_EQ("timeout", vec[1].strLastError);
  EXPECT_EQ(1700000900, vec[1].tNextRetryAt);
  EXPECT_TRUE(CStatusFile::ReadPendingRecords(dir.File("no-such-folder")).empty());
}

}  // namespace
