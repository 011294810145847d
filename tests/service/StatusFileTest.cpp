// status.json: its members, its atomic replacement and mode, the pending records it lists.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FileHandles.h"
#include "foundation/Mutex.h"
#include "service/StatusFile.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// One snapshot with every field set is written over an old file and a stale temporary, and the
// result is checked member by member, in order.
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
  // The error text holds quotes, so reading it back unchanged shows that the writer escapes
  // strings into valid JSON.
  s.vecPendingUploads = {{"LogsBakdb2.db", 3, "connect \"refused\"", 1700000600}};
  s.tLastUploadOk = 1699990000;
  s.strLastError = "code 2000003";
  s.vecRecentUploads = {{"LogsBakdb3.db", UploadOutcome::kRefused, 40001, 1700000700},
                        {"LogsBakdb1.db", UploadOutcome::kUnreadable, 0, 1700000650},
                        {"LogsBakdb.db", UploadOutcome::kDelivered, 0, 1700000600}};
  s.nDiskUsage = 123456;
  s.nDiskBudget = 4194304;
  s.nDeletedByBudget = 2;
  s.vecUnreadableFiles = {"LogsBakdb1.db.unreadable"};
  // A stale temporary file (a run killed mid-write) with wide permissions.
  ASSERT_TRUE(WriteFile(dir.File("status.json.tmp"), "half"));
  chmod(dir.File("status.json.tmp").c_str(), 0666);
  ASSERT_TRUE(WriteFile(dir.File("status.json"), "{\"old\":1}"));
  // A written time of 1 would show if the snapshot's own stamp were used; the result must fall
  // between tBefore and tAfter.
  s.tWrittenAt = 1;  // the write stamps its own time
  std::string strError;
  const int64_t tBefore = static_cast<int64_t>(std::time(nullptr));
  ASSERT_TRUE(status.Write(s, strError)) << strError;
  const int64_t tAfter = static_cast<int64_t>(std::time(nullptr));

  EXPECT_FALSE(testsupport::Exists(dir.File("status.json.tmp")));
  struct stat st {};
  ASSERT_EQ(0, stat(dir.File("status.json").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  rapidjson::Document doc;
  const std::string strText = ReadFile(dir.File("status.json"));
  doc.Parse(strText.c_str());
  ASSERT_TRUE(doc.IsObject()) << strText;
  // The exact member order, including members the snapshot never set; they are compared by
  // position, and the count is checked afterwards, so a missing or an extra member fails.
  const char* kOrder[] = {"pid",          "version",         "startedAt",      "state",
                          "queueLength",  "storedMessages",  "heldMessages",   "pendingUploads",
                          "lastUploadOk", "lastError",       "recentUploads",  "diskUsage",
                          "diskBudget",   "deletedByBudget", "unreadableFiles", "writtenAt",
                          "refreshSeconds", "journalBytes", "journalTexts", "journalFailures",
                          "walRefused"};
  size_t n = 0;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it, ++n) {
    // This stops the loop before it reads past kOrder when the file has extra members.
    ASSERT_LT(n, std::size(kOrder));
    EXPECT_STREQ(kOrder[n], it->name.GetString());
  }
  EXPECT_EQ(std::size(kOrder), n);
  EXPECT_EQ(4242, doc["pid"].GetInt64());
  EXPECT_LE(tBefore, doc["writtenAt"].GetInt64());
  EXPECT_GE(tAfter, doc["writtenAt"].GetInt64());
  EXPECT_EQ(CStatusFile::kRefreshSeconds, doc["refreshSeconds"].GetInt64());
  EXPECT_STREQ("stopped", doc["state"].GetString());
  EXPECT_EQ(7, doc["heldMessages"].GetInt64());
  ASSERT_EQ(1u, doc["pendingUploads"].Size());
  const auto& p = doc["pendingUploads"][0];
  EXPECT_STREQ("LogsBakdb2.db", p["file"].GetString());
  EXPECT_EQ(3, p["attempts"].GetInt64());
  EXPECT_STREQ("connect \"refused\"", p["lastError"].GetString());
  EXPECT_EQ(1700000600, p["nextRetryAt"].GetInt64());
  EXPECT_STREQ("code 2000003", doc["lastError"].GetString());
  // Recent passes, newest first; only a refusal carries a code.
  struct Recent {
    const char* szFile;
    const char* szOutcome;
    // The value -1 marks an entry that must have no "code" member.
    int64_t nCode;  // -1: no "code" member
    int64_t tAt;
  };
  const Recent recent[] = {{"LogsBakdb3.db", "refused", 40001, 1700000700},
                           {"LogsBakdb1.db", "unreadable", -1, 1700000650},
                           {"LogsBakdb.db", "delivered", -1, 1700000600}};
  ASSERT_EQ(std::size(recent), doc["recentUploads"].Size());
  for (size_t i = 0; i < std::size(recent); ++i) {
    SCOPED_TRACE(i);
    const auto& u = doc["recentUploads"][static_cast<rapidjson::SizeType>(i)];
    EXPECT_STREQ(recent[i].szFile, u["file"].GetString());
    EXPECT_STREQ(recent[i].szOutcome, u["outcome"].GetString());
    // Only a refused outcome carries a "code" member.
    EXPECT_EQ(recent[i].nCode >= 0, u.HasMember("code"));
    if (recent[i].nCode >= 0) {
      EXPECT_EQ(recent[i].nCode, u["code"].GetInt64());
    }
    EXPECT_EQ(recent[i].tAt, u["at"].GetInt64());
  }
  EXPECT_EQ(123456, doc["diskUsage"].GetInt64());
  EXPECT_EQ(4194304, doc["diskBudget"].GetInt64());
  EXPECT_EQ(2, doc["deletedByBudget"].GetInt64());
  ASSERT_EQ(1u, doc["unreadableFiles"].Size());
  EXPECT_STREQ("LogsBakdb1.db.unreadable", doc["unreadableFiles"][0].GetString());
}

// The folder does not exist, so creating the temporary fails and the error text names that step.
TEST(StatusFileTest, FailedWriteKeepsTheOldFile) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  CStatusFile status(dir.File("missing-folder"));
  std::string strError;
  EXPECT_FALSE(status.Write(StatusSnapshot(), strError));
  EXPECT_NE(std::string::npos, strError.find("cannot create")) << strError;
}

// Hostile entries under the temporary name: nothing outside the folder is written or
// narrowed to 0600, and a FIFO never holds the writer. Each case ends in a whole file or
// a failure that names the step, never a hang.
TEST(StatusFileTest, HostileTemporaryNameIsNeverFollowedOrWaitedOn) {
  struct Case {
    const char* szName;
    const char* szKind;  // "link", "fifo", "folder"
    bool blnWritten;
  };
  // A link and a FIFO under the temporary name still end in a written file; a folder there cannot
  // be replaced, so that write fails.
  const Case cases[] = {{"a link to a file outside", "link", true},
                        {"a FIFO", "fifo", true},
                        {"a folder", "folder", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir dir, elsewhere;
    ASSERT_TRUE(dir.Ok() && elsewhere.Ok());
    const std::string strOutside = elsewhere.File("secrets");
    ASSERT_TRUE(WriteFile(strOutside, "keep me"));
    chmod(strOutside.c_str(), 0644);
    const std::string strTemp = dir.File("status.json.tmp");
    const std::string strKind = c.szKind;
    const int nMade = strKind == "link"   ? symlink(strOutside.c_str(), strTemp.c_str())
                      : strKind == "fifo" ? mkfifo(strTemp.c_str(), 0600)
                                          : mkdir(strTemp.c_str(), 0700);
    ASSERT_EQ(0, nMade);
    ASSERT_TRUE(WriteFile(dir.File("status.json"), "{\"old\":1}"));

    CStatusFile status(dir.Path(), std::chrono::milliseconds(0));
    StatusSnapshot s;
    s.nPid = 99;
    std::string strError;
    // The write runs on its own thread, so a write stuck on the FIFO shows up as a timeout instead
    // of stopping the test.
    auto future = std::async(std::launch::async, [&] { return status.Write(s, strError); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the write waits on the FIFO";
      // Opening the FIFO for reading releases a writer blocked on opening it; UniqueFd closes the
      // descriptor at the end of the block.
      UniqueFd reader(open(strTemp.c_str(), O_RDONLY | O_NONBLOCK));  // lets it return
    }
    EXPECT_EQ(c.blnWritten, future.get()) << strError;
    // The outside file's content and mode 0644 must be unchanged, so the link was neither written
    // through nor narrowed.
    EXPECT_EQ("keep me", ReadFile(strOutside));
    struct stat st {};
    ASSERT_EQ(0, stat(strOutside.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    const std::string strText = ReadFile(dir.File("status.json"));
    if (c.blnWritten) {
      // The new file is recognised by its pid, in the writer's "name": value spacing.
      EXPECT_NE(std::string::npos, strText.find("\"pid\": 99")) << strText;
    } else {
      EXPECT_EQ("{\"old\":1}", strText) << "a failed write keeps the old file whole";
      EXPECT_NE(std::string::npos, strError.find("cannot create")) << strError;
    }
  }
}

// While the last snapshot says "running" the owned thread writes it again, freshly
// stamped, with nobody building snapshots; a rewrite that fails is a log line and the file
// then ages, which is what a reader judges.
TEST(StatusFileTest, RunningStatusIsRewrittenAndAFailedRewriteIsLogged) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string strFolder = dir.File("Logs");
  ASSERT_EQ(0, mkdir(strFolder.c_str(), 0700));
  CMutex mutex;
  std::vector<std::string> vecLines;
  // The third argument is the log callback; it runs on the owned thread, so the lines are
  // collected under the mutex.
  CStatusFile status(strFolder, std::chrono::milliseconds(20), [&](const std::string& str) {
    CMutexLock lock(mutex);
    vecLines.push_back(str);
  });
  StatusSnapshot s;
  s.nPid = 4242;
  s.nHeldMessages = 5;
  std::string strError;
  // This write gives the thread the snapshot it repeats.
  ASSERT_TRUE(status.Write(s, strError)) << strError;
  // The file is removed, so its reappearance can only come from a rewrite by the owned thread.
  ASSERT_EQ(0, unlink((strFolder + "/status.json").c_str()));
  // One deadline bounds both waits below.
  const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The count follows the rename: both are waited for.
  while ((!testsupport::Exists(strFolder + "/status.json") || status.GetRewriteCount() == 0) &&
         std::chrono::steady_clock::now() < tDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rapidjson::Document doc;
  const std::string strText = ReadFile(strFolder + "/status.json");
  doc.Parse(strText.c_str());
  ASSERT_TRUE(doc.IsObject()) << "not rewritten: " << strText;
  // The rewritten file carries the last snapshot's figures, not fresh ones.
  EXPECT_EQ(5, doc["heldMessages"].GetInt64()) << "the last snapshot's figures";
  EXPECT_LE(1, static_cast<int64_t>(status.GetRewriteCount()));

  // The folder goes (as a full disk would refuse the write): the rewrites fail, each a line.
  std::filesystem::remove_all(strFolder);
  bool blnLogged = false;
  // The lines are polled under the lock, because the thread may append at the same time.
  while (!blnLogged && std::chrono::steady_clock::now() < tDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CMutexLock lock(mutex);
    blnLogged = !vecLines.empty();
  }
  ASSERT_TRUE(blnLogged);
  // The lock stays held while the first line is read, since the thread keeps appending.
  CMutexLock lock(mutex);
  EXPECT_NE(std::string::npos, vecLines.front().find("could not be rewritten")) << vecLines.front();
  EXPECT_NE(std::string::npos, vecLines.front().find("cannot create")) << vecLines.front();
}

// Traced: 5000 is due, 5001 and 5999 are not, 6000 is due again, 6500 is not, and 9000 is due.
TEST(StatusFileTest, DueAtMostOncePerSecond) {
  // No file is needed for IsDue to answer, so a folder that does not exist serves.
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

}  // namespace
