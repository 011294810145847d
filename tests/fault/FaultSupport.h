#pragma once
// Support of the fault tests through the real logsysd: a read-only view of a database file,
// numbered command records that can be recognised in stored rows, the service's process id
// and open descriptors, running the service as an unprivileged user, a fixture with one
// running service, serving a few records and reading their tags back. The service
// itself, its layout and its diagnostic log come from support/LogsysdHarness.h.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cipher/StoreValueCodec.h"
#include "cipher/TextCipher.h"
#include "foundation/WideText.h"
#include "support/LogsysdHarness.h"
#include "tools/client/HostClient.h"
#include "tools/client/TelemetryText.h"

namespace fault {

// The key of stored values under the default configuration.
inline const std::wstring kStoreKey = kDefaultStoreKeyWide;

struct SqliteClose {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};

// One read-only connection to a database file (never creates it). Rows come back as text.
class ReadOnlyDb {
 public:
  explicit ReadOnlyDb(const std::string& strPath) {
    sqlite3* pRaw = nullptr;
    const int nOpen = sqlite3_open_v2(strPath.c_str(), &pRaw, SQLITE_OPEN_READONLY, nullptr);
    m_pDb.reset(pRaw);
    if (nOpen != SQLITE_OK) m_pDb.reset();
    if (m_pDb) sqlite3_busy_timeout(m_pDb.get(), 5000);
  }
  bool IsOpen() const { return m_pDb != nullptr; }

  // Every row of a query, each column as text (NULL as ""). False when it fails.
  bool Query(const std::string& strSql, std::vector<std::vector<std::string>>& rows) {
    rows.clear();
    if (!m_pDb) return false;
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(m_pDb.get(), strSql.c_str(), -1, &pRaw, nullptr) != SQLITE_OK) {
      return false;
    }
    std::unique_ptr<sqlite3_stmt, StmtFinalize> pStmt(pRaw);
    int nStep;
    while ((nStep = sqlite3_step(pStmt.get())) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(pStmt.get()); ++i) {
        const unsigned char* p = sqlite3_column_text(pStmt.get(), i);
        row.emplace_back(p ? reinterpret_cast<const char*>(p) : "");
      }
      rows.push_back(std::move(row));
    }
    return nStep == SQLITE_DONE;
  }
  // The first column of the first row, or "" (also on failure).
  std::string Scalar(const std::string& strSql) {
    std::vector<std::vector<std::string>> rows;
    if (!Query(strSql, rows) || rows.empty() || rows[0].empty()) return "";
    return rows[0][0];
  }
  // Runs a statement that returns no rows (BEGIN, COMMIT).
  bool Exec(const std::string& strSql) {
    return m_pDb &&
           sqlite3_exec(m_pDb.get(), strSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  std::unique_ptr<sqlite3, SqliteClose> m_pDb;
};

// A command record whose "FileName" names it: "<tag>-<n>.dwg".
inline std::string NumberedCommand(const std::string& strTag, int n) {
  CommandFields command;
  command.strName = "LINE";
  command.strFileName = strTag + "-" + std::to_string(n) + ".dwg";
  command.nSTime = 1741953600000 + n;
  command.nETime = 1741953601000 + n;
  command.nCpuRatio = n % 100;
  return TelemetryControlText(BuildCommand("47", command));
}

inline std::string RunStart() {
  ProductFields product;
  product.strProductName = "KxCAD";
  product.strProductVer = "2025.1";
  return TelemetryControlText(BuildRunStart("47", product));
}

// The "FileName" stem of a stored value ("" when the value does not decrypt to a command
// record with one): the tag and number a NumberedCommand put there.
inline std::string StoredFileTag(const std::string& strValue) {
  const std::wstring strPlain =
      DecryptText(std::wstring(strValue.begin(), strValue.end()), kStoreKey);
  const std::string strText = WideText(strPlain).ToUtf8String();
  static const std::regex pattern("\"FileName\"\\s*:\\s*\"([^\"]*)\\.dwg\"");
  std::smatch match;
  if (!std::regex_search(strText, match, pattern)) return "";
  return match[1];
}

// Waits, checking every few milliseconds, until fnDone answers true or the time-out passes.
inline bool WaitUntil(const std::function<bool()>& fnDone,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process running the binary at strBinary (its own copy in a test layout), or -1.
inline pid_t PidOfBinary(const std::string& strBinary) {
  std::unique_ptr<DIR, int (*)(DIR*)> pDir(opendir("/proc"), closedir);
  if (!pDir) return -1;
  while (dirent* pEntry = readdir(pDir.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(pEntry->d_name));
    if (pid <= 0) continue;
    char szTarget[PATH_MAX];
    const std::string strLink = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(strLink.c_str(), szTarget, sizeof(szTarget) - 1);
    if (n <= 0) continue;
    if (std::string(szTarget, static_cast<size_t>(n)) == strBinary) return pid;
  }
  return -1;
}

// Open descriptors of a process; -1 when it cannot be read.
inline int CountOpenFds(pid_t pid) {
  std::unique_ptr<DIR, int (*)(DIR*)> pDir(
      opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()), closedir);
  if (!pDir) return -1;
  int n = 0;
  while (dirent* pEntry = readdir(pDir.get())) {
    if (pEntry->d_name[0] != '.') ++n;
  }
  return n;
}

// The user and group the unprivileged cases run as.
constexpr uid_t kNobody = 65534;

// The command line that runs the layout's logsysd with vecArgs: through setpriv as the
// unprivileged user when this process is root (root ignores file permissions), directly
// otherwise. strBinary receives the program to execute.
inline std::vector<std::string> UnprivilegedCommand(const LogsysdLayout& layout,
                                                    const std::vector<std::string>& vecArgs,
                                                    std::string& strBinary) {
  if (geteuid() != 0) {
    strBinary = layout.Binary();
    return vecArgs;
  }
  strBinary = "/usr/bin/setpriv";
  std::vector<std::string> vec{"--reuid=" + std::to_string(kNobody),
                               "--regid=" + std::to_string(kNobody), "--clear-groups", "--",
                               layout.Binary()};
  vec.insert(vec.end(), vecArgs.begin(), vecArgs.end());
  return vec;
}

// Gives a folder (and everything below it) to the unprivileged user; no-op unless root.
inline void GiveToNobody(const std::string& strPath) {
  if (geteuid() != 0) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  chown(strPath.c_str(), kNobody, kNobody);
  for (auto it = fs::recursive_directory_iterator(strPath, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    chown(it->path().c_str(), kNobody, kNobody);
  }
}

// Sends a run start, nCommands numbered commands tagged strTag and the exit announcement;
// the service must acknowledge all of them and end with status 0.
inline void ServeAndExit(ChildProcess& service, const std::string& strTag, int nCommands) {
  CHostClient client;
  ASSERT_TRUE(client.Send(RunStart()).Ok());
  for (int i = 0; i < nCommands; ++i) {
    const SendResult result = client.Send(NumberedCommand(strTag, i));
    ASSERT_TRUE(result.Ok()) << result.strMessage;
  }
  const SendResult exitResult = client.Send(ExitControlText("47"));
  EXPECT_TRUE(exitResult.Ok() || exitResult.status == SendStatus::kClosedAfterBody)
      << exitResult.strMessage;
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
}

// The file tags of the Operations rows of a database file, in id order (the query must
// succeed).
inline std::vector<std::string> StoredTags(const std::string& strDb) {
  ReadOnlyDb db(strDb);
  std::vector<std::vector<std::string>> rows;
  EXPECT_TRUE(db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows)) << strDb;
  std::vector<std::string> vecTags;
  for (const auto& row : rows) vecTags.push_back(StoredFileTag(row[0]));
  return vecTags;
}

// A suite whose every test runs against one service that SetUp started from a layout of its
// own (log and debug off). The suite still calls IsolateNetwork() in its SetUpTestSuite.
class RunningServiceTest : public ::testing::Test {
 protected:
  // Starts the service with strArgs and waits for "init success."; m_pid is its process.
  void StartService(const std::string& strArgs) {
    m_pLayout = std::make_unique<LogsysdLayout>(R"({"Log": 0, "Debug": 0})");
    m_pService = std::make_unique<ChildProcess>(
        m_pLayout->Binary(), std::vector<std::string>{strArgs}, m_pLayout->Environment());
    ASSERT_TRUE(m_pService->WaitForOutput("init success."))
        << m_pService->Out() << m_pService->Err();
    m_pid = PidOfBinary(m_pLayout->Binary());
    ASSERT_GT(m_pid, 0);
  }

  std::unique_ptr<LogsysdLayout> m_pLayout;
  std::unique_ptr<ChildProcess> m_pService;
  pid_t m_pid = -1;
};

// Each file tag of the Operations rows of every database below strFolder (the live file and
// rotated ones, in sub-folders too), with how often it is stored. Quiet: a file the
// service is still creating (no tables yet) adds nothing, so the caller may poll with it.
inline std::map<std::string, int> TagCountsInFolder(const std::string& strFolder) {
  std::map<std::string, int> mapTags;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(strFolder, ec)) {
    if (entry.path().extension() != ".db") continue;
    ReadOnlyDb db(entry.path().string());
    std::vector<std::vector<std::string>> rows;
    if (!db.Query("SELECT MsgValue FROM Operations ORDER BY id", rows)) continue;
    for (const auto& row : rows) ++mapTags[StoredFileTag(row[0])];
  }
  return mapTags;
}

// Starts the service on the layout once more and stops it: its start-up stores what the
// journal of a killed service held. The database is read afterwards.
inline void RestartAndStop(const LogsysdLayout& layout, const std::string& strArgs) {
  ChildProcess service(layout.Binary(), {strArgs}, layout.Environment());
  ASSERT_TRUE(service.WaitForOutput("init success.")) << service.Out() << service.Err();
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit()) << service.Out() << service.Err();
}

}  // namespace fault
