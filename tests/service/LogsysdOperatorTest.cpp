// The real logsysd and what an operator sees: the disk budget at start, and status.json
// while it runs and after it stopped.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileHelpers.h"
#include "support/LogsysdHarness.h"

namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

const char kArgs[] = "root;prod;0;tag";

// A file of nBytes whose last change lies nAge seconds in the past.
void Make(const std::string& strPath, size_t nBytes, int nAge) {
  ASSERT_TRUE(WriteFile(strPath, std::string(nBytes, 'x')));
  const time_t t = time(nullptr) - nAge;
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(0, utimes(strPath.c_str(), times));
}

rapidjson::Document ReadStatus(const std::string& strFolder) {
  rapidjson::Document doc;
  const std::string strText = ReadFile(strFolder + "/status.json");
  doc.Parse(strText.c_str());
  return doc;
}

}  // namespace

class LogsysdOperatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

TEST_F(LogsysdOperatorTest, BudgetAtStartDeletesInTheDocumentedOrder) {
  // 2 MiB each (a budget is never under 4 MiB): two delivered archives, two dump archives,
  // two rotated files never uploaded, one pending file with its record of 101 bytes.
  constexpr int64_t kMiB = 1024 * 1024;
  constexpr size_t kFile = 2 * kMiB;
  struct Case {
    const char* szName;
    int64_t nBudget;
    std::vector<std::string> vecGone;
  };
  const std::vector<std::string> kAll = {"LogsBakdb.zip", "LogsBakdb1.zip", "a.zip",        "b.zip",
                                         "LogsBakdb2.db", "LogsBakdb3.db",  "LogsBakdb4.db"};
  const Case cases[] = {
      {"within budget", 100 * kMiB, {}},
      {"archives first, the older one first", 13 * kMiB, {"LogsBakdb1.zip"}},
      {"then dump archives", 7 * kMiB, {"LogsBakdb.zip", "LogsBakdb1.zip", "a.zip", "b.zip"}},
      // One byte counts as the 4 MiB floor; the newest pending file always stays.
      {"then never uploaded, pending last",
       1,
       {"LogsBakdb.zip", "LogsBakdb1.zip", "a.zip", "b.zip", "LogsBakdb2.db", "LogsBakdb3.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LogsysdLayout layout("{\"Log\":1,\"MaxDiskUsage\":" + std::to_string(c.nBudget) + "}");
    const std::string strDb = layout.DataDir() + "/root/prod/Logs";
    std::filesystem::create_directories(strDb);
    Make(strDb + "/LogsBakdb1.zip", kFile, 900);  // oldest archive
    Make(strDb + "/LogsBakdb.zip", kFile, 800);
    Make(strDb + "/a.zip", kFile, 50);  // dump archives are younger
    Make(strDb + "/b.zip", kFile, 40);
    Make(strDb + "/LogsBakdb2.db", kFile, 2000);  // never uploaded, the oldest files of all
    Make(strDb + "/LogsBakdb3.db", kFile, 1900);
    Make(strDb + "/LogsBakdb4.db", kFile, 3000);  // pending
    ASSERT_TRUE(WriteFile(strDb + "/LogsBakdb4.db.pending",
                          "{\"file\":\"LogsBakdb4.db\",\"attempts\":2,\"lastError\":\"HTTP 503\","
                          "\"nextRetryAt\":0,\"judged\":0,\"rotatedAt\":1}"));
    ChildProcess process(layout.Binary(), {kArgs}, layout.Environment());
    ASSERT_TRUE(process.WaitForOutput("begin KxEventServer start.")) << process.Out();

    // Running: the status names the process and the pending file.
    rapidjson::Document status = ReadStatus(strDb);
    ASSERT_TRUE(status.IsObject());
    EXPECT_STREQ("running", status["state"].GetString());
    EXPECT_GT(status["pid"].GetInt64(), 0);
    ASSERT_EQ(1u, status["pendingUploads"].Size());
    EXPECT_STREQ("LogsBakdb4.db", status["pendingUploads"][0]["file"].GetString());
    EXPECT_EQ(2, status["pendingUploads"][0]["attempts"].GetInt64());
    EXPECT_STREQ("HTTP 503", status["pendingUploads"][0]["lastError"].GetString());

    process.Signal(SIGTERM);
    ASSERT_EQ(0, process.WaitExit());
    for (const std::string& strName : kAll) {
      const bool blnGone =
          std::find(c.vecGone.begin(), c.vecGone.end(), strName) != c.vecGone.end();
      EXPECT_EQ(blnGone, !Exists(strDb + "/" + strName)) << strName;
    }
    EXPECT_TRUE(Exists(strDb + "/LogsBakdb4.db.pending"));
    EXPECT_TRUE(Exists(strDb + "/Logsdb.db"));
    // Every deletion is a line of the diagnostic log.
    std::string strLog;
    for (const auto& e : std::filesystem::directory_iterator(layout.BinDir() + "/VoSysLog")) {
      strLog += ReadFile(e.path().string());
    }
    size_t nLines = 0;
    for (size_t at = strLog.find("CDiskBudget: deleted"); at != std::string::npos;
         at = strLog.find("CDiskBudget: deleted", at + 1)) {
      ++nLines;
    }
    EXPECT_EQ(c.vecGone.size(), nLines) << strLog;

    // Stopped: said so, with the file's owner-only mode.
    status = ReadStatus(strDb);
    ASSERT_TRUE(status.IsObject());
    EXPECT_STREQ("stopped", status["state"].GetString());
    // Each deletion is counted; the budget shown is the one in force.
    EXPECT_EQ(static_cast<int64_t>(c.vecGone.size()), status["deletedByBudget"].GetInt64());
    EXPECT_EQ(std::max<int64_t>(c.nBudget, 4 * kMiB), status["diskBudget"].GetInt64());
    EXPECT_GT(status["diskUsage"].GetInt64(), 0);
    struct stat st {};
    ASSERT_EQ(0, stat((strDb + "/status.json").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
}
