// Entries planted in the database folder under the service's own names: links that point
// out of the folder and FIFOs. The service still starts, acknowledges and stores every text
// once, rotates, and never writes, narrows or waits on anything through them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "support/FileHelpers.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Rotation after five messages, so a dozen texts rotate twice; uploading is on (its server
// never resolves), so each rotation writes a pending record through its temporary name.
const char kConfig[] = R"({"Log": 1, "Debug": 0, "MaxCommandCout": 5})";
const char kArgs[] = "fault;hostile;1;h";
constexpr int kCommands = 12;

class HostileFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

enum class Plant { kLinkOut, kFifo };

struct Case {
  const char* szName;
  const char* szEntry;      // the planted name
  Plant plant;
  const char* szCompanion;  // a regular file made beside it first, or null
};

TEST_F(HostileFolderTest, PlantedLinksAndFifosNeitherRedirectNorStallTheService) {
  const Case cases[] = {
      {"status.json.tmp, a link out", "status.json.tmp", Plant::kLinkOut, nullptr},
      {"a pending record's temporary name, a link out", "LogsBakdb.db.pending.tmp",
       Plant::kLinkOut, nullptr},
      {"status.json.tmp, a FIFO", "status.json.tmp", Plant::kFifo, nullptr},
      {"a pending record's temporary name, a FIFO", "LogsBakdb.db.pending.tmp", Plant::kFifo,
       nullptr},
      {"a rotated file's pending record, a FIFO", "LogsBakdb7.db.pending", Plant::kFifo,
       "LogsBakdb7.db"},
      {"a dump archive's side record, a FIFO", "X.zip.crash", Plant::kFifo, "X.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LogsysdLayout layout(kConfig);
    const std::string strFolder = layout.DataDir() + "/fault/hostile/Logs";
    fs::create_directories(strFolder);
    const std::string strOutside = layout.Root() + "/outside.txt";
    ASSERT_TRUE(WriteFile(strOutside, "not the service's"));
    ASSERT_EQ(0, chmod(strOutside.c_str(), 0644));
    if (c.szCompanion) {
      ASSERT_TRUE(WriteFile(strFolder + "/" + c.szCompanion, ""));
    }
    const std::string strEntry = strFolder + "/" + c.szEntry;
    ASSERT_EQ(0, c.plant == Plant::kLinkOut ? symlink(strOutside.c_str(), strEntry.c_str())
                                            : mkfifo(strEntry.c_str(), 0600));

    ChildProcess service(layout.Binary(), {kArgs}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    // Every text acknowledged and the last exit ends the service (a worker held by a FIFO
    // would stop the "ACK"s at the first rotation).
    fault::ServeAndExit(service, "s", kCommands);

    EXPECT_EQ("not the service's", ReadFile(strOutside));
    struct stat st {};
    ASSERT_EQ(0, stat(strOutside.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777) << "the file outside was narrowed";
    // The status was written, as a regular file, and says the service stopped.
    struct stat stStatus {};
    ASSERT_EQ(0, lstat((strFolder + "/status.json").c_str(), &stStatus));
    EXPECT_TRUE(S_ISREG(stStatus.st_mode));
    EXPECT_NE(std::string::npos, ReadFile(strFolder + "/status.json").find("\"stopped\""));

    // Each text stored once, in the live file or a file the service rotated.
    std::map<std::string, int> mapStored;
    for (const auto& entry : fs::directory_iterator(strFolder)) {
      const std::string strName = entry.path().filename().string();
      const bool blnDb = strName == "Logsdb.db" ||
                         (strName.rfind("LogsBakdb", 0) == 0 && strName.size() > 3 &&
                          strName.compare(strName.size() - 3, 3, ".db") == 0);
      if (!blnDb || (c.szCompanion && strName == c.szCompanion) || !entry.is_regular_file()) {
        continue;
      }
      for (const std::string& strTag : fault::StoredTags(entry.path().string())) ++mapStored[strTag];
    }
    ASSERT_EQ(static_cast<size_t>(kCommands), mapStored.size()) << service.Out();
    for (const auto& [strTag, n] : mapStored) EXPECT_EQ(1, n) << strTag;
  }
}

}  // namespace
