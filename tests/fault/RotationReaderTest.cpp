// A reader (an inspection tool, a backup) holding the live database while the service
// rotates it for upload: every stored message must still be in the rotated file or the
// fresh one. The live file is kept in write-ahead-log mode, so a reader's snapshot can
// hold committed rows in "Logsdb.db-wal" when the file is renamed, and in the rotated
// file's log until it is folded in before the archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"
#include "tools/client/HostClient.h"
#include "tools/collector/CollectorServer.h"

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

// The rows of a gzip archive of a database, read back through a copy of the file.
std::vector<std::string> ArchivedTags(const std::string& strArchive, const std::string& strCopy) {
  gzFile gz = gzopen(strArchive.c_str(), "rb");
  EXPECT_NE(nullptr, gz) << strArchive;
  if (!gz) return {};
  std::string strBytes;
  char szBuf[16384];
  int n = 0;
  while ((n = gzread(gz, szBuf, sizeof(szBuf))) > 0) strBytes.append(szBuf, static_cast<size_t>(n));
  gzclose(gz);
  std::ofstream(strCopy, std::ios::binary).write(strBytes.data(),
                                                  static_cast<std::streamsize>(strBytes.size()));
  return StoredTags(strCopy);
}

// Every tag stored in the folder: its live file, its rotated files (with their logs) and
// the archives of those, in no particular order.
std::vector<std::string> FolderTags(const std::string& strFolder, const std::string& strScratch) {
  std::vector<std::string> vecAll;
  int nCopy = 0;
  for (const auto& entry : fs::directory_iterator(strFolder)) {
    const std::string strName = entry.path().filename().string();
    std::vector<std::string> vecTags;
    if (strName == "Logsdb.db" ||
        (strName.rfind("LogsBakdb", 0) == 0 && entry.path().extension() == ".db")) {
      vecTags = StoredTags(entry.path().string());
    } else if (strName.rfind("LogsBakdb", 0) == 0 && entry.path().extension() == ".zip") {
      vecTags = ArchivedTags(entry.path().string(),
                             strScratch + "/restored" + std::to_string(nCopy++) + ".db");
    }
    vecAll.insert(vecAll.end(), vecTags.begin(), vecTags.end());
  }
  std::sort(vecAll.begin(), vecAll.end());
  return vecAll;
}

// The same reader, and a collection server that refuses every upload: the refused file is
// judged, but its archive waits until the rows the reader kept in the file's log are folded
// into it. Its log is never deleted meanwhile, and a later pass archives the whole file.
TEST_F(RotationReaderTest, RefusedFileIsArchivedOnlyWithTheRowsItsReaderKeptInTheLog) {
  constexpr int kLimit = 40;
  constexpr int kMessages = 60;
  testsupport::TempDir scratch;
  collector::CollectorOptions options;
  options.nAnswerCode = 7;
  options.strCaOutFile = scratch.File("collector-ca.pem");
  collector::CCollectorServer server(options);
  std::string strError;
  ASSERT_TRUE(server.Start(strError)) << strError;
  const std::string strConfig =
      std::string(R"({"Log": 1, "Debug": 0, "MaxCommandCout": 40, "ClientRsa": ")") +
      server.GetBaseUrl() + collector::kKeyExchangePath + R"(", "SendEvents": ")" +
      server.GetBaseUrl() + collector::kUploadPath + R"(", "CaFile": ")" + options.strCaOutFile +
      R"("})";
  LogsysdLayout layout(strConfig);
  const std::string strFolder = layout.DataDir() + "/fault/rot/Logs";
  const std::string strRotated = strFolder + "/LogsBakdb.db";
  {
    ChildProcess service(layout.Binary(), {"fault;rot;1;rot"}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    CHostClient client;
    ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
    for (int i = 0; i < kLimit / 2; ++i)
      ASSERT_TRUE(client.Send(fault::NumberedCommand("m", i)).Ok());
    {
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
      // The pass has been refused and tried to archive the file: it says why it waits.
      ASSERT_TRUE(fault::WaitUntil(
          [&] {
            return testsupport::ReadFile(strRotated + ".pending").find("could not be folded") !=
                   std::string::npos;
          },
          std::chrono::seconds(60)))
          << testsupport::ReadFile(strRotated + ".pending") << ReadDiagLog(layout);
      EXPECT_TRUE(fs::exists(strRotated));
      EXPECT_GT(fs::file_size(strRotated + "-wal"), 0u) << "the log that holds rows stays";
      EXPECT_FALSE(fs::exists(strFolder + "/LogsBakdb.zip"));
      reader.Exec("COMMIT");
    }
    const SendResult exitResult = client.Send(ExitControlText("47"));
    EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
    EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  }
  std::vector<std::string> vecExpected;
  for (int i = 0; i < kMessages; ++i) vecExpected.push_back("m-" + std::to_string(i));
  std::sort(vecExpected.begin(), vecExpected.end());
  EXPECT_EQ(vecExpected, FolderTags(strFolder, scratch.Path())) << "before the later pass";

  // The next start's pass is refused again; now nothing holds the log, so the archive takes
  // every row and the file and its log go.
  ChildProcess service(layout.Binary(), {"fault;rot;1;rot"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  EXPECT_TRUE(fault::WaitUntil([&] { return fs::exists(strFolder + "/LogsBakdb.zip"); },
                               std::chrono::seconds(60)))
      << ReadDiagLog(layout);
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
  EXPECT_FALSE(fs::exists(strRotated + "-wal"));
  const std::vector<std::string> vecArchived =
      ArchivedTags(strFolder + "/LogsBakdb.zip", scratch.File("first.db"));
  // Past the reader's snapshot the rotated file's rows were only in its log.
  EXPECT_GT(vecArchived.size(), static_cast<size_t>(kLimit / 2)) << "the rotated file, whole";
  EXPECT_EQ(vecExpected, FolderTags(strFolder, scratch.Path())) << "after the later pass";
}

}  // namespace
