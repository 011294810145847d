#pragma once
// Runs the real logsysd for a test in the layout a host application gives it: the binary
// and its library four levels below a root that holds the plug-in bundle with
// VoLogSys.cfg, HOME and the XDG folders inside the test's own folder. The destructor
// ends the process if the test did not (exit announcement, then SIGKILL) and reaps it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/ChildProcess.h"
#include "tools/client/HostClient.h"

namespace toolstest {

class ServiceProcess {
 public:
  // strRoot: an empty folder of the test's own; strConfig: the VoLogSys.cfg text.
  ServiceProcess(const std::string& strRoot, const std::string& strConfig)
      : m_strRoot(strRoot) {
    namespace fs = std::filesystem;
    const fs::path app = fs::path(strRoot) / "root/Applications/KxCAD.app/Contents/MacOS";
    const fs::path cfg = fs::path(strRoot) / "root/Resources/plugins/KxExperience.bundle/contents/modules";
    fs::create_directories(app);
    fs::create_directories(cfg);
    fs::create_directories(fs::path(strRoot) / "home");
    fs::copy_file(LOGSYSD_BIN, app / "logsysd");
    fs::copy_file(KXQISVR_LIB, app / fs::path(KXQISVR_LIB).filename());
    std::ofstream(cfg / "VoLogSys.cfg") << strConfig;
    m_strBinary = (app / "logsysd").string();
    m_strOut = strRoot + "/logsysd.out";
    m_vecEnv = {"HOME=" + strRoot + "/home", "XDG_DATA_HOME=" + strRoot + "/home/.local/share",
                "XDG_CONFIG_HOME=" + strRoot + "/home/.config",
                "XDG_CACHE_HOME=" + strRoot + "/home/.cache", "QT_QPA_PLATFORM=offscreen"};
  }
  ~ServiceProcess() {
    if (m_pid <= 0) return;
    CHostClient client;
    client.Send("2026;0");  // the last exit ends the service
    int nStatus = 0;
    if (!WaitChild(m_pid, 20000, nStatus)) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &nStatus, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts it with strArgs; true once it accepts connections on 6868 (bounded wait).
  bool Start(const std::string& strArgs) {
    m_pid = Spawn({m_strBinary, strArgs}, m_vecEnv, m_strOut);
    if (m_pid <= 0) return false;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    CHostClient::Options o;
    o.nConnectTimeoutMs = 500;
    while (std::chrono::steady_clock::now() < tEnd) {
      if (Output().find("init success.") != std::string::npos) {
        CHostClient probe(o);
        if (probe.Connect().Ok()) return true;
      }
      int nStatus = 0;
      if (::waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits (bounded) for the service to end on its own.
  bool WaitExit(int nTimeoutMs) {
    int nStatus = 0;
    if (m_pid <= 0 || !WaitChild(m_pid, nTimeoutMs, nStatus)) return false;
    m_pid = -1;
    return true;
  }
  std::string Output() const { return ReadFile(m_strOut); }
  // The database folder the service printed at start.
  std::string DbFolder() const {
    const std::string strOut = Output();
    const std::string kPrefix = "sqlite filepath is ";
    size_t n = strOut.find(kPrefix);
    if (n == std::string::npos) return {};
    size_t e = strOut.find('\n', n);
    return strOut.substr(n + kPrefix.size(), e - n - kPrefix.size());
  }
  const std::vector<std::string>& Env() const { return m_vecEnv; }

 private:
  std::string m_strRoot, m_strBinary, m_strOut;
  std::vector<std::string> m_vecEnv;
  pid_t m_pid = -1;  // the running service; reaped by WaitExit or the destructor
};

}  // namespace toolstest
