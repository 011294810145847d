// Starts the service must survive without blocking or leaving its data location: a
// configuration that is no regular file or no object, ".." in the argument string, the
// database folder's mode, and a second service on a folder that is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "tools/client/HostClient.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

class StartupBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

TEST_F(StartupBoundsTest, ConfigurationThatIsNoRegularFileCountsAsMissingAndBlocksNothing) {
  struct Case {
    const char* szName;
    void (*fnMake)(const std::string& strPath);
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& strPath) { mkfifo(strPath.c_str(), 0600); }},
      {"folder", [](const std::string& strPath) { mkdir(strPath.c_str(), 0700); }},
      {"link to /dev/zero",
       [](const std::string& strPath) { symlink("/dev/zero", strPath.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LogsysdLayout layout(R"({"Log": 1})");
    const std::string strConfig = layout.ConfigFile();
    ASSERT_EQ(0, unlink(strConfig.c_str()));
    c.fnMake(strConfig);
    ChildProcess service(layout.Binary(), {"fault;cfgkind;0;t"}, layout.Environment());
    ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
    // The service names the path as it built it, four levels above its own folder.
    const std::string strOut = service.Out();
    const size_t nLine = strOut.find("CLogSysMgr::ReadCfgFile ");
    ASSERT_NE(std::string::npos, nLine) << strOut;
    EXPECT_EQ(nLine + 24, strOut.find(layout.BinDir() + "/../../../../Resources/", nLine))
        << strOut;
    EXPECT_NE(std::string::npos, strOut.find("VoLogSys.cfg failed\n", nLine)) << strOut;
    // SIGTERM is honoured: the usual orderly end.
    service.Signal(SIGTERM);
    EXPECT_EQ(0, service.WaitExit(20s)) << service.Out() << service.Err();
    EXPECT_EQ("", ReadDiagLog(layout));  // defaults: "Log" 1 was never read
  }
}

TEST_F(StartupBoundsTest, ConfigurationWhoseRootIsNoObjectIsUnreadable) {
  // [1,2] read through index paths would switch "Log" and "Debug" on, and with "Debug" the
  // values would be stored in the clear.
  LogsysdLayout layout("[1,2]");
  ChildProcess service(layout.Binary(), {"fault;array;0;t"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  EXPECT_NE(std::string::npos, service.Out().find("CLogSysMgr::InitSysConfig:[1,2] failed"))
      << service.Out();
  fault::ServeAndExit(service, "arr", 3);
  EXPECT_EQ("", ReadDiagLog(layout));
  // StoredFileTag decrypts with the default key: plain values would give no tag.
  EXPECT_EQ((std::vector<std::string>{"arr-0", "arr-1", "arr-2"}),
            fault::StoredTags(layout.DataDir() + "/fault/array/Logs/Logsdb.db"));
}

TEST_F(StartupBoundsTest, ParentStepInAFolderFieldIsAParamError) {
  const char* const args[] = {"..;p;0;t",     "r;..;0;t",      "r;p;0;t;..",
                              "r;p;0;t;s;..", "r/../..;p;0;t", "r;p;0;t;../../x"};
  for (const char* szArgs : args) {
    SCOPED_TRACE(szArgs);
    LogsysdLayout layout(R"({"Log": 0})");
    ChildProcess service(layout.Binary(), {szArgs}, layout.Environment());
    EXPECT_EQ(0, service.WaitExit(20s)) << service.Out() << service.Err();
    EXPECT_NE(std::string::npos, service.Out().find("param error.")) << service.Out();
    EXPECT_EQ(std::string::npos, service.Out().find("init success.")) << service.Out();
    // No database folder was made anywhere in the layout.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(layout.Root(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      EXPECT_NE("Logs", it->path().filename().string()) << it->path();
    }
  }
}

TEST_F(StartupBoundsTest, DatabaseFolderLevelsAreCreatedPrivate) {
  LogsysdLayout layout(R"({"Log": 0})");
  ChildProcess service(layout.Binary(), {"mode;prod;0;t;s1;s2"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  const std::string strBase = layout.DataDir();
  for (const std::string& strLevel :
       {strBase + "/mode", strBase + "/mode/prod", strBase + "/mode/prod/Logs",
        strBase + "/mode/prod/Logs/s1", strBase + "/mode/prod/Logs/s1/s2"}) {
    struct stat info {};
    ASSERT_EQ(0, stat(strLevel.c_str(), &info)) << strLevel;
    EXPECT_EQ(0700u, info.st_mode & 07777) << strLevel;
  }
  fault::ServeAndExit(service, "m", 1);
}

TEST_F(StartupBoundsTest, SecondServiceOnTheSameFolderEndsWithStatusOne) {
  LogsysdLayout layout(R"({"Log": 0})");
  ChildProcess first(layout.Binary(), {"two;prod;0;t"}, layout.Environment());
  ASSERT_TRUE(first.WaitForOutput("init success.")) << first.Out() << first.Err();
  {
    CHostClient client;
    ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
    ASSERT_TRUE(client.Send(fault::NumberedCommand("first", 0)).Ok());
  }
  // The second runs in a network namespace of its own, so the port does not stop it.
  ChildProcess second("/usr/bin/unshare",
                      {"-n", "/bin/sh", "-c", "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\"",
                       layout.Binary(), "two;prod;0;t"},
                      layout.Environment());
  EXPECT_EQ(1, second.WaitExit(30s)) << second.Out() << second.Err();
  EXPECT_NE(std::string::npos, second.Out().find("KxEventServer bind success.")) << second.Out();
  EXPECT_NE(std::string::npos, second.Out().find("is in use by another logsysd")) << second.Out();
  EXPECT_EQ(std::string::npos, second.Out().find("init success.")) << second.Out();

  // The first goes on undisturbed: nothing was rotated away under it.
  {
    CHostClient client;
    for (int i = 1; i < 3; ++i) {
      ASSERT_TRUE(client.Send(fault::NumberedCommand("first", i)).Ok());
    }
    const SendResult exitResult = client.Send(ExitControlText("47"));
    EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody);
  }
  EXPECT_EQ(0, first.WaitExit()) << first.Out() << first.Err();
  const std::string strFolder = layout.DataDir() + "/two/prod/Logs";
  for (const auto& entry : fs::directory_iterator(strFolder)) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("LogsBakdb"))
        << entry.path();
  }
  EXPECT_EQ((std::vector<std::string>{"first-0", "first-1", "first-2"}),
            fault::StoredTags(strFolder + "/Logsdb.db"));
}

// A lock that cannot be taken is no lock: the start ends as when another service holds
// it, and the file the link points at is neither created, changed nor locked.
TEST_F(StartupBoundsTest, LockNameThatIsASymlinkEndsTheStartLikeAHeldLock) {
  LogsysdLayout layout(R"({"Log": 0})");
  const std::string strFolder = layout.DataDir() + "/sym/prod/Logs";
  fs::create_directories(strFolder);
  const std::string strTarget = layout.Root() + "/elsewhere.lock";
  std::ofstream(strTarget) << "theirs";
  ASSERT_EQ(0, symlink(strTarget.c_str(), (strFolder + "/logsysd.lock").c_str()));
  ChildProcess service("/usr/bin/unshare",
                       {"-n", "/bin/sh", "-c", "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\"",
                        layout.Binary(), "sym;prod;0;t"},
                       layout.Environment());
  EXPECT_EQ(1, service.WaitExit(30s)) << service.Out() << service.Err();
  EXPECT_NE(std::string::npos, service.Out().find("init error.")) << service.Out();
  EXPECT_NE(std::string::npos, service.Out().find("logsysd.lock")) << service.Out();
  EXPECT_EQ(std::string::npos, service.Out().find("init success.")) << service.Out();
  std::ifstream in(strTarget);
  std::string strText;
  in >> strText;
  EXPECT_EQ("theirs", strText);
  EXPECT_TRUE(fs::is_symlink(strFolder + "/logsysd.lock"));
  EXPECT_FALSE(fs::exists(strFolder + "/Logsdb.db")) << "nothing stored without the lock";
}

// The lock file deleted while a service runs: the service takes it again with its next
// batch, so a second service on the same folder still ends at its start.
TEST_F(StartupBoundsTest, LockDeletedWhileRunningIsTakenAgainAndKeepsASecondServiceOut) {
  LogsysdLayout layout(R"({"Log": 0})");
  const std::string strFolder = layout.DataDir() + "/relock/prod/Logs";
  ChildProcess first(layout.Binary(), {"relock;prod;0;t"}, layout.Environment());
  ASSERT_TRUE(first.WaitForOutput("init success.")) << first.Out() << first.Err();
  CHostClient client;
  ASSERT_TRUE(client.Send(fault::RunStart()).Ok());
  ASSERT_TRUE(fs::remove(strFolder + "/logsysd.lock"));
  // Each text's batch checks the lock; the file is back once one was stored.
  int nSent = 0;
  ASSERT_TRUE(fault::WaitUntil([&] {
    client.Send(fault::NumberedCommand("l", nSent++));
    return fs::exists(strFolder + "/logsysd.lock");
  }));
  ChildProcess second("/usr/bin/unshare",
                      {"-n", "/bin/sh", "-c", "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\"",
                       layout.Binary(), "relock;prod;0;t"},
                      layout.Environment());
  EXPECT_EQ(1, second.WaitExit(30s)) << second.Out() << second.Err();
  EXPECT_NE(std::string::npos, second.Out().find("init error.")) << second.Out();
  first.Signal(SIGTERM);
  EXPECT_EQ(0, first.WaitExit()) << first.Out() << first.Err();
}

}  // namespace
