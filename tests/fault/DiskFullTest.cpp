// The database folder on a small file system that fills up: the service keeps serving and
// acknowledging, logs the inserts that fail, and stores again once space is freed.
// Mounting needs root; the mount lives in a mount namespace of this test process only.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace fs = std::filesystem;

namespace {

// A tmpfs mounted on a folder for the life of the object.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& strPath, const std::string& strSize) : m_strPath(strPath) {
    const std::string strOptions = "size=" + strSize + ",mode=0755";
    m_blnMounted = mount("tmpfs", strPath.c_str(), "tmpfs", 0, strOptions.c_str()) == 0;
    if (!m_blnMounted) m_strError = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (m_blnMounted) umount2(m_strPath.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool IsMounted() const { return m_blnMounted; }
  const std::string& Error() const { return m_strError; }

 private:
  std::string m_strPath;
  std::string m_strError;
  bool m_blnMounted = false;
};

// Writes zeros into strPath until the file system refuses more; the bytes written.
size_t FillUp(const std::string& strPath) {
  UniqueFd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.Get() < 0) return 0;
  const std::vector<char> block(4096, 0);
  size_t nTotal = 0;
  for (;;) {
    const ssize_t n = write(fd.Get(), block.data(), block.size());
    if (n <= 0) break;
    nTotal += static_cast<size_t>(n);
  }
  return nTotal;
}

// The store's own lines of the diagnostic log (opens, holds, failures), for a failure's
// message.
std::string StoreLines(const std::string& strLog) {
  std::string strOut;
  size_t nPos = 0;
  while (nPos < strLog.size()) {
    size_t nEnd = strLog.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = strLog.size();
    const std::string strLine = strLog.substr(nPos, nEnd - nPos);
    if (strLine.find("CSqliteSaveMgr") != std::string::npos ||
        strLine.find("CDb::Open") != std::string::npos ||
        strLine.find("InitUploadDbMgr") != std::string::npos ||
        strLine.find("full") != std::string::npos)
      strOut += strLine.substr(0, 300) + "\n";
    nPos = nEnd + 1;
  }
  return strOut;
}

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Private mounts: nothing of this test is seen outside its process tree.
    ASSERT_EQ(0, unshare(CLONE_NEWNS)) << std::strerror(errno);
    ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    IsolateNetwork();
  }
};

TEST_F(DiskFullTest, FullFolderKeepsServingLogsFailedInsertsAndStoresAgainWhenFreed) {
  LogsysdLayout layout(R"({"Log": 1, "Debug": 0})");
  fs::create_directories(layout.DataDir());
  TmpfsMount disk(layout.DataDir(), "1m");
  ASSERT_TRUE(disk.IsMounted()) << disk.Error();
  const std::string strFolder = layout.DataDir() + "/fault/full/Logs";
  const std::string strFiller = layout.DataDir() + "/filler";

  ChildProcess service(layout.Binary(), {"fault;full;0;full"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  CHostClient client;
  ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
  fault::ReadOnlyDb db(strFolder + "/Logsdb.db");
  ASSERT_TRUE(db.IsOpen());
  ASSERT_TRUE(fault::WaitUntil([&] { return db.Scalar("SELECT COUNT(*) FROM RunPeriod") == "1"; }));

  // No space left: every message is still acknowledged, and the service stays up.
  ASSERT_GT(FillUp(strFiller), 0u);
  constexpr int kWhileFull = 300;
  for (int i = 0; i < kWhileFull; ++i) {
    const SendResult result = client.Send(fault::NumberedCommand("full", i));
    ASSERT_TRUE(result.Ok()) << "message " << i << ": " << result.strMessage;
  }
  ASSERT_TRUE(fault::WaitUntil([&] {
    return ReadDiagLog(layout).find("database or disk is full") != std::string::npos;
  })) << "no failed insert in the diagnostic log";

  // Space again: later messages are stored.
  fs::remove(strFiller);
  constexpr int kAfter = 20;
  for (int i = 0; i < kAfter; ++i) {
    ASSERT_TRUE(client.Send(fault::NumberedCommand("after", i)).Ok());
  }
  std::vector<std::vector<std::string>> rows;
  auto nAfterStored = [&] {
    int n = 0;
    if (!db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows)) return -1;
    for (const auto& row : rows) n += fault::StoredFileTag(row[0]).rfind("after-", 0) == 0;
    return n;
  };
  EXPECT_TRUE(fault::WaitUntil([&] { return nAfterStored() == kAfter; }))
      << nAfterStored() << " of " << kAfter << " stored after space was freed";
  EXPECT_EQ("ok", db.Scalar("PRAGMA integrity_check"));

  const SendResult exitResult = client.Send(ExitControlText("47"));
  EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
}

// A rotation that comes while the disk is full: the fresh file cannot be made. Nothing is
// moved aside for it, every message is held in order, and once space is back the held
// messages and every later one are stored, in the order they were sent.
TEST_F(DiskFullTest, RotationOnAFullDiskHoldsMessagesInOrderUntilSpaceReturns) {
  LogsysdLayout layout(R"({"Log": 1, "Debug": 0, "MaxCommandCout": 30})");
  fs::create_directories(layout.DataDir());
  TmpfsMount disk(layout.DataDir(), "1m");
  ASSERT_TRUE(disk.IsMounted()) << disk.Error();
  const std::string strFolder = layout.DataDir() + "/fault/rot/Logs";
  const std::string strFiller = layout.DataDir() + "/filler";

  ChildProcess service(layout.Binary(), {"fault;rot;0;rot"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  CHostClient client;
  ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
  constexpr int kBefore = 10;
  for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(client.Send(fault::NumberedCommand("before", i)).Ok());
  {
    fault::ReadOnlyDb db(strFolder + "/Logsdb.db");
    ASSERT_TRUE(fault::WaitUntil(
        [&] { return db.Scalar("SELECT COUNT(*) FROM Operations") == std::to_string(kBefore); }));
  }

  // Full: the messages go on past the message limit, so the rotation meets the full disk.
  ASSERT_GT(FillUp(strFiller), 0u);
  constexpr int kHeld = 60;
  for (int i = 0; i < kHeld; ++i) {
    const SendResult result = client.Send(fault::NumberedCommand("held", i));
    ASSERT_TRUE(result.Ok()) << "message " << i << ": " << result.strMessage;
  }
  ASSERT_TRUE(fault::WaitUntil([&] {
    return ReadDiagLog(layout).find("messages are held") != std::string::npos;
  })) << "nothing was held";
  ASSERT_TRUE(fault::WaitUntil([&] { return fs::exists(strFolder + "/LogsBakdb.db"); }))
      << "no rotation happened";
  // A full disk is not a wrong version: nothing was moved aside.
  for (const auto& entry : fs::directory_iterator(strFolder)) {
    const std::string strName = entry.path().filename().string();
    EXPECT_FALSE(strName.size() > 9 && strName.compare(0, 9, "Logsdb.db") == 0 &&
                 std::isdigit(static_cast<unsigned char>(strName[9])))
        << strName << " was moved aside";
  }

  // Space again. No message comes: the retry timer alone stores the held ones.
  fs::remove(strFiller);
  EXPECT_TRUE(fault::WaitUntil([&] {
    return ReadDiagLog(layout).find("held messages stored") != std::string::npos;
  })) << "the held messages waited for a message";
  constexpr int kAfter = 20;
  for (int i = 0; i < kAfter; ++i) ASSERT_TRUE(client.Send(fault::NumberedCommand("after", i)).Ok());

  std::vector<std::string> vecExpected;
  for (int i = 0; i < kHeld; ++i) vecExpected.push_back("held-" + std::to_string(i));
  for (int i = 0; i < kAfter; ++i) vecExpected.push_back("after-" + std::to_string(i));
  // Every tag of the run, in row order, over the rotated files (in rotation order) and the
  // live one. The held rows fill their file past the limit, so later rotations follow.
  auto tagsInOrder = [&] {
    std::vector<std::string> vecTags;
    std::vector<std::string> vecFiles{"/LogsBakdb.db"};
    for (int n = 1; n < 10; ++n) vecFiles.push_back("/LogsBakdb" + std::to_string(n) + ".db");
    vecFiles.push_back("/Logsdb.db");
    for (const std::string& strFile : vecFiles) {
      if (!fs::exists(strFolder + strFile)) continue;
      fault::ReadOnlyDb db(strFolder + strFile);
      std::vector<std::vector<std::string>> rows;
      if (!db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows)) continue;
      for (const auto& row : rows) {
        const std::string strTag = fault::StoredFileTag(row[0]);
        if (strTag.rfind("before-", 0) != 0) vecTags.push_back(strTag);
      }
    }
    return vecTags;
  };
  EXPECT_TRUE(fault::WaitUntil([&] { return tagsInOrder().size() >= vecExpected.size(); }))
      << tagsInOrder().size() << " of " << vecExpected.size() << " stored";
  EXPECT_EQ(vecExpected, tagsInOrder()) << StoreLines(ReadDiagLog(layout));
  {
    fault::ReadOnlyDb live(strFolder + "/Logsdb.db");
    EXPECT_EQ("ok", live.Scalar("PRAGMA integrity_check"));
    // The fresh file opens its run period with the last run start, as any rotation does.
    EXPECT_EQ("1", live.Scalar("SELECT COUNT(*) FROM RunPeriod"));
  }

  const SendResult exitResult = client.Send(ExitControlText("47"));
  EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
}

}  // namespace
