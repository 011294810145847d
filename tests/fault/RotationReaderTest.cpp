// A reader (an inspection tool, a backup) holding the live database while the service
// rotates it for upload: every stored message must still be in the rotated file or the
// fresh one. The live file is kept in write-ahead-log mode, so a reader's snapshot can
// hold committed rows in "Logsdb.db-wal" when the file is renamed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace fs = std::filesystem;

namespace {

class RotationReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

// Rows of Operations in a file, by the tags of their values (the file must be sound).
std::vector<std::string> StoredTags(const std::string& strPath) {
  fault::ReadOnlyDb db(strPath);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> vecTags;
  EXPECT_TRUE(db.IsOpen()) << strPath;
  EXPECT_EQ("ok", db.Scalar("PRAGMA integrity_check")) << strPath;
  EXPECT_TRUE(db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows)) << strPath;
  for (const auto& row : rows) vecTags.push_back(fault::StoredFileTag(row[0]));
  return vecTags;
}

TEST_F(RotationReaderTest, ReaderHoldingTheLiveFileDuringRotationLosesNoRow) {
  constexpr int kLimit = 40;
  constexpr int kMessages = 60;  // the 40th rotates
  LogsysdLayout layout(R"({"Log": 0, "Debug": 0, "MaxCommandCout": 40})");
  const std::string strFolder = layout.DataDir() + "/fault/rot/Logs";
  ChildProcess service(layout.Binary(), {"fault;rot;0;rot"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  CHostClient client;
  ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
  for (int i = 0; i < kLimit / 2; ++i)
    ASSERT_TRUE(client.Send(fault::NumberedCommand("m", i)).Ok());
  {
    // An open read transaction: its snapshot includes what is committed so far.
    fault::ReadOnlyDb reader(strFolder + "/Logsdb.db");
    ASSERT_TRUE(reader.IsOpen());
    ASSERT_TRUE(reader.Exec("BEGIN"));
    ASSERT_TRUE(fault::WaitUntil([&] {
      reader.Exec("COMMIT");
      reader.Exec("BEGIN");
      return reader.Scalar("SELECT COUNT(*) FROM Operations") == std::to_string(kLimit / 2);
    }));
    for (int i = kLimit / 2; i < kMessages; ++i) {
      ASSERT_TRUE(client.Send(fault::NumberedCommand("m", i)).Ok());
    }
    // The rotation has renamed the file while the snapshot is held.
    ASSERT_TRUE(fault::WaitUntil([&] { return fs::exists(strFolder + "/LogsBakdb.db"); }));
    reader.Exec("COMMIT");
  }
  const SendResult exitResult = client.Send(ExitControlText("47"));
  EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();

  std::vector<std::string> vecAll = StoredTags(strFolder + "/LogsBakdb.db");
  const std::vector<std::string> vecLive = StoredTags(strFolder + "/Logsdb.db");
  vecAll.insert(vecAll.end(), vecLive.begin(), vecLive.end());
  std::vector<std::string> vecExpected;
  for (int i = 0; i < kMessages; ++i) vecExpected.push_back("m-" + std::to_string(i));
  EXPECT_EQ(vecExpected, vecAll);
}

}  // namespace
