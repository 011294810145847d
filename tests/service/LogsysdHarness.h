#pragma once
// Test support for the real logsysd: a temporary installation layout, a child process
// with its own environment and captured output, and a framing client over loopback.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "service/TestSupport.h"
#include "support/TempDir.h"

// A temporary tree: <root>/app/Contents/MacOS/bin/{logsysd,libKxQiSvr.so} (four levels
// below the root), the configuration at
// <root>/Resources/plugins/KxExperience.bundle/contents/modules/VoLogSys.cfg, and HOME and
// the XDG folders under <root>/home. The root is a private temporary folder, removed with
// everything in it when the layout goes away.
class LogsysdLayout {
 public:
  explicit LogsysdLayout(const std::string& strConfig);
  LogsysdLayout(const LogsysdLayout&) = delete;
  LogsysdLayout& operator=(const LogsysdLayout&) = delete;

  const std::string& Root() const { return m_root.Path(); }
  const std::string& BinDir() const { return m_strBinDir; }
  std::string Binary() const { return m_strBinDir + "/logsysd"; }
  std::string Home() const { return m_root.Path() + "/home"; }
  // Qt's writable data location for logsysd under this HOME.
  std::string DataDir() const { return Home() + "/.local/share/logsysd"; }
  // The user-scope INI file of the settings.
  std::string SettingsFile() const;
  // A minimal environment: PATH, HOME, XDG folders, LANG; no display variables.
  std::vector<std::string> Environment() const;

 private:
  testsupport::TempDir m_root{"logsysd-test"};
  std::string m_strBinDir;
};

// One child process. Its standard output and standard error are pipes read by this
// object. The destructor kills a child that is still running.
class LogsysdProcess {
 public:
  LogsysdProcess(const std::string& strBinary, const std::vector<std::string>& vecArgs,
                 const std::vector<std::string>& vecEnv);
  ~LogsysdProcess();
  LogsysdProcess(const LogsysdProcess&) = delete;
  LogsysdProcess& operator=(const LogsysdProcess&) = delete;

  // Reads output until strText has appeared on standard output or the time-out passed.
  bool WaitForOutput(const std::string& strText,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads both outputs to their end and reaps the child; the exit status, 128 + signal
  // for a signal death, or -1 when it did not end within the time-out (it is killed then).
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int nSignal);
  bool IsRunning() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  // The signals the running child ignores, as the mask of /proc/<pid>/status ("SigIgn");
  // 0 when it cannot be read.
  unsigned long long IgnoredSignals() const;

  const std::string& Out() const { return m_strOut; }
  const std::string& Err() const { return m_strErr; }

 private:
  // Reads what is available within the time-out; false when both pipes are at their end.
  bool Pump(std::chrono::milliseconds timeout);

  pid_t m_pid = -1;
  int m_fdOut = -1;
  int m_fdErr = -1;
  std::string m_strOut;
  std::string m_strErr;
};

// A blocking client socket on 127.0.0.1 with 10-second receive and send time-outs.
class FramingClient {
 public:
  explicit FramingClient(int nPort = 6868);
  ~FramingClient();
  FramingClient(const FramingClient&) = delete;
  FramingClient& operator=(const FramingClient&) = delete;

  bool IsConnected() const { return m_fd >= 0; }
  bool SendBytes(const std::string& strBytes);
  // The 4-byte big-endian header of nLength.
  static std::string Header(uint32_t nLength);
  // Reads exactly nBytes; fewer when the peer closed or the time-out passed.
  std::string Receive(size_t nBytes);
  // Reads until the peer closes (or the time-out passes).
  std::string ReceiveAll();
  // Header, "ACK", body, "ACK": true when both acknowledgements arrived.
  bool SendMessage(const std::string& strBody);
  // Waits (10 seconds at most) until bytes from the service are waiting, without reading.
  bool WaitReadable();
  // Ends the sending direction (the service then sees end of file).
  void ShutdownWrite();
  // Closes with a reset instead of an orderly close (SO_LINGER 0).
  void Reset();
  void Close();

 private:
  int m_fd = -1;
};

// One value of an INI file's text: what follows "<key>=" on the first line that starts so,
// or "" when no line does.
std::string IniValue(const std::string& strIni, const std::string& strKey);

// Moves this test process into a network namespace of its own with the loopback interface
// up, so the fixed port cannot collide with another logsysd on the machine. False (and
// nothing changed) when the system does not allow it.
bool IsolateNetwork();
