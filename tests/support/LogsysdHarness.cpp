// The one way tests run the real logsysd.
#include "support/LogsysdHarness.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/FileHelpers.h"

namespace fs = std::filesystem;

// The binary and the KxQiSvr library are copied side by side into the bin folder, four levels
// below the root, while the configuration is placed relative to the root. These are the throwing
// forms of copy_file and create_directories, so a missing build file fails the test while the
// layout is being built.
LogsysdLayout::LogsysdLayout(const std::string& strConfig) {
  m_strBinDir = m_root.Path() + "/app/Contents/MacOS/bin";
  fs::create_directories(m_strBinDir);
  fs::copy_file(LOGSYSD_BIN, m_strBinDir + "/logsysd");
  fs::copy_file(KXQISVR_LIB, m_strBinDir + "/" + fs::path(KXQISVR_LIB).filename().string());
  fs::create_directories(fs::path(ConfigFile()).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the configuration
  // is complete before the service can start.
  std::ofstream(ConfigFile()) << strConfig;
  for (const char* szSub : {"/home/.config", "/home/.local/share", "/home/.cache", "/run"}) {
    fs::create_directories(m_root.Path() + szSub);
  }
  // The XDG rules ask for a runtime folder that only its owner can use (mode 0700), and Qt checks
  // this on the folder it is given.
  chmod((m_root.Path() + "/run").c_str(), 0700);
}

std::string LogsysdLayout::ConfigFile() const {
  return m_root.Path() + "/Resources/plugins/KxExperience.bundle/contents/modules/VoLogSys.cfg";
}

std::string LogsysdLayout::SettingsFile() const {
  // When no organization name is set, QSettings files its user-scope INI under "Unknown
  // Organization" in XDG_CONFIG_HOME, which Environment points at Home()/.config.
  return Home() + "/.config/Unknown Organization/logsysd.ini";
}

bool LogsysdLayout::WriteSettings(const std::string& strIni) const {
  std::error_code ec;
  // The error_code form lets a folder that cannot be made pass without throwing; the failure then
  // shows up as WriteFile's false.
  fs::create_directories(fs::path(SettingsFile()).parent_path(), ec);
  return testsupport::WriteFile(SettingsFile(), strIni);
}

std::vector<std::string> LogsysdLayout::Environment() const {
  // The child gets only these entries and none from the test's own environment, so the user's real
  // HOME and display cannot reach it. The LSAN path is joined at compile time from string
  // literals.
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + Home(),
          "XDG_CONFIG_HOME=" + Home() + "/.config", "XDG_DATA_HOME=" + Home() + "/.local/share",
          "XDG_CACHE_HOME=" + Home() + "/.cache", "XDG_RUNTIME_DIR=" + m_root.Path() + "/run",
          "LANG=C.UTF-8",
          // Read only by a sanitizer build of the binary.
          "LSAN_OPTIONS=suppressions=" LOGSYS_SOURCE_DIR "/tests/service/lsan-qt.supp"};
}

std::string IniValue(const std::string& strIni, const std::string& strKey) {
  std::istringstream in(strIni);
  std::string strLine;
  while (std::getline(in, strLine)) {
    // rfind at position 0 is a prefix test. Key "Port" matches "Port=6868" and gives "6868";
    // "PortX=1" does not match, because of the "=". A line written as "Port = 1" is not found.
    if (strLine.rfind(strKey + "=", 0) == 0) return strLine.substr(strKey.size() + 1);
  }
  return "";
}

bool IsolateNetwork() {
  // If this call fails, the process is still in its old namespace.
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // A new network namespace starts with only its loopback interface, and that interface is down.
  // ifr is zero-filled and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool blnUp = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (blnUp) {
    // The current flags are read first and OR-ed, so the interface's other flags stay as they
    // were.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    blnUp = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return blnUp;
}

bool WaitUntilServing(ChildProcess& service, int nPort, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // This wait alone may use the whole time-out. The deadline, measured from the same start, bounds
  // only the probing after it.
  if (!service.WaitForOutput("init success.", timeout)) return false;
  // The line comes just before the listener accepts: probe until a connection gets in.
  while (service.IsRunning()) {
    // Each probe uses a temporary client, and its connection closes as the statement ends. The
    // loop returns false as soon as the service exits.
    if (FramingClient(nPort).IsConnected()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string PrintedDbFolder(const std::string& strOut) {
  const std::string strPrefix = "sqlite filepath is ";
  const size_t nStart = strOut.find(strPrefix);
  if (nStart == std::string::npos) return {};
  const size_t nEnd = strOut.find('\n', nStart);
  // For "x\nsqlite filepath is /a/b\nmore" the result is "/a/b". With no newline after the prefix,
  // the rest of the text is taken. Only the first such line counts.
  return strOut.substr(nStart + strPrefix.size(), nEnd == std::string::npos
                                                      ? std::string::npos
                                                      : nEnd - nStart - strPrefix.size());
}

std::string ReadDiagLog(const LogsysdLayout& layout) {
  std::vector<fs::path> vecFiles;
  std::error_code ec;
  // The log folder is inside the bin folder. The error_code form turns a missing folder into no
  // entries and "" instead of an exception.
  for (const auto& entry : fs::directory_iterator(layout.BinDir() + "/VoSysLog", ec)) {
    vecFiles.push_back(entry.path());
  }
  // directory_iterator gives no particular order, so the paths are sorted to join the files in
  // name order.
  std::sort(vecFiles.begin(), vecFiles.end());
  std::string strText;
  for (const auto& path : vecFiles) strText += testsupport::ReadFile(path.string());
  return strText;
}
