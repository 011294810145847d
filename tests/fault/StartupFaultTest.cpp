// Starts that meet a broken environment: a database file of random bytes, a database folder
// the service may not write, a configuration it may not read, a port that is taken. The
// permission cases run as an unprivileged user when the suite runs as root, which would
// otherwise ignore the permissions and test nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fault/FaultSupport.h"
#include "support/FileHelpers.h"
#include "tools/client/HostClient.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;

const char kConfig[] = R"({"Log": 1, "Debug": 0})";

class StartupFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

TEST_F(StartupFaultTest, DatabaseOfRandomBytesIsMovedAsideAndAFreshOneServes) {
  LogsysdLayout layout(kConfig);
  const std::string strFolder = layout.DataDir() + "/fault/junk/Logs";
  fs::create_directories(strFolder);
  std::string strJunk(65536, '\0');
  std::mt19937 random(7);
  for (char& c : strJunk) c = static_cast<char>(random());
  std::ofstream(strFolder + "/Logsdb.db", std::ios::binary) << strJunk;

  ChildProcess service(layout.Binary(), {"fault;junk;0;junk"}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  fault::ServeAndExit(service, "s", 3);

  // The junk travelled unchanged to "Logsdb.db<seconds>".
  int nAside = 0;
  for (const auto& entry : fs::directory_iterator(strFolder)) {
    const std::string strName = entry.path().filename().string();
    if (strName.size() > 9 && strName.rfind("Logsdb.db", 0) == 0 &&
        strName.find_first_not_of("0123456789", 9) == std::string::npos) {
      ++nAside;
      EXPECT_EQ(strJunk, ReadFile(entry.path().string()));
    }
  }
  EXPECT_EQ(1, nAside);
  fault::ReadOnlyDb db(strFolder + "/Logsdb.db");
  ASSERT_TRUE(db.IsOpen());
  EXPECT_EQ("ok", db.Scalar("PRAGMA integrity_check"));
  EXPECT_EQ("2", db.Scalar("SELECT idVersion FROM Version WHERE id = 1"));
  EXPECT_EQ("3", db.Scalar("SELECT COUNT(*) FROM Operations"));
}

TEST_F(StartupFaultTest, UnwritableDatabaseFolderKeepsServingAndLogsTheFailedOpen) {
  LogsysdLayout layout(kConfig);
  // The unprivileged user may traverse the layout and write its log beside the binary, but
  // the data location stays root's (or, run as a plain user, is made read-only).
  chmod(layout.Root().c_str(), 0755);
  fault::GiveToNobody(layout.BinDir());
  fs::create_directories(layout.DataDir());
  chmod(layout.DataDir().c_str(), 0555);
  std::string strBinary;
  const auto vecArgs = fault::UnprivilegedCommand(layout, {"fault;ro;0;ro"}, strBinary);
  ChildProcess service(strBinary, vecArgs, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  EXPECT_NE(std::string::npos,
            service.Out().find("sqlite filepath is " + layout.DataDir() + "/fault/ro/Logs"));
  // The reason comes with it.
  EXPECT_NE(std::string::npos, service.Out().find("sqlite filepath cannot be used: " +
                                                  layout.DataDir() + "/fault: Permission denied"))
      << service.Out();
  fault::ServeAndExit(service, "s", 5);
  EXPECT_FALSE(fs::exists(layout.DataDir() + "/fault"));
  EXPECT_NE(std::string::npos, ReadDiagLog(layout).find("CDb::Open 打开数据库连接失败!!!!!!"));
}

TEST_F(StartupFaultTest, UnreadableConfigurationLeavesTheDefaultsAndServes) {
  LogsysdLayout layout(kConfig);
  chmod(layout.Root().c_str(), 0755);
  fault::GiveToNobody(layout.Home());
  fault::GiveToNobody(layout.BinDir());
  const std::string strConfig = layout.ConfigFile();
  chmod(strConfig.c_str(), 0);
  std::string strBinary;
  const auto vecArgs = fault::UnprivilegedCommand(layout, {"fault;cfg;0;cfg"}, strBinary);
  ChildProcess service(strBinary, vecArgs, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  EXPECT_NE(std::string::npos, service.Out().find("CLogSysMgr::ReadCfgFile")) << service.Out();
  EXPECT_NE(std::string::npos, service.Out().find("VoLogSys.cfg failed")) << service.Out();
  fault::ServeAndExit(service, "s", 4);
  // Defaults: the log stays off ("Log": 1 was never read), values are stored encrypted.
  EXPECT_EQ("", ReadDiagLog(layout));
  fault::ReadOnlyDb db(layout.DataDir() + "/fault/cfg/Logs/Logsdb.db");
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows));
  ASSERT_EQ(4u, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ("s-" + std::to_string(i), fault::StoredFileTag(rows[i][0]));
  }
}

TEST_F(StartupFaultTest, TakenPortEndsTheStartWithTheBindMessagesAndStatusOne) {
  // The port is held by a plain listener on the address the service binds.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listener.Get();
  ASSERT_GE(fd, 0);
  // Connections of the cases before may linger in TIME_WAIT on the port; a listener with
  // SO_REUSEADDR still takes it, and still keeps every other listener off it.
  const int nOne = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6868);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) << strerror(errno);
  ASSERT_EQ(0, listen(fd, 4));

  LogsysdLayout layout(kConfig);
  ChildProcess service(layout.Binary(), {"fault;port;0;port"}, layout.Environment());
  EXPECT_EQ(1, service.WaitExit());
  EXPECT_NE(std::string::npos, service.Out().find("evconnlistener_new_bind error!"));
  EXPECT_NE(std::string::npos, service.Err().find("Failed to bind: Address already in use"));
  EXPECT_NE(std::string::npos, service.Err().find("Failed to create listener"));
  EXPECT_EQ(std::string::npos, service.Out().find("param is good."));
}

}  // namespace
