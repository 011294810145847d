#pragma once
// The one way tests run the real logsysd: a temporary installation layout, the process
// (testsupport::ChildProcess, started with the layout's binary and environment), waiting
// until it serves, its diagnostic log, the settings file, and a network namespace of the
// test's own. Target testsupport_daemon; the raw framing client and the child process
// come from the header-only helpers beside it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FramingClient.h"
#include "support/TempDir.h"

using testsupport::ChildProcess;
using testsupport::FramingClient;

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
  // The configuration file the service reads at start (VoLogSys.cfg).
  std::string ConfigFile() const;
  // The user-scope INI file of the settings.
  std::string SettingsFile() const;
  // Replaces the settings file with strIni (its folder made first), as the settings of an
  // earlier run would be; false when it cannot be written.
  bool WriteSettings(const std::string& strIni) const;
  // A minimal environment: PATH, HOME, XDG folders, LANG; no display variables.
  std::vector<std::string> Environment() const;

 private:
  testsupport::TempDir m_root{"logsysd-test"};
  std::string m_strBinDir;
};

// One value of an INI file's text: what follows "<key>=" on the first line that starts so,
// or "" when no line does.
std::string IniValue(const std::string& strIni, const std::string& strKey);

// Moves this test process into a network namespace of its own with the loopback interface
// up, so the fixed port cannot collide with another logsysd on the machine. False (and
// nothing changed) when the system does not allow it.
bool IsolateNetwork();

// Waits until the service printed "init success." and accepts connections on nPort
// (bounded by the time-out); false when it ended or did not get there in time.
bool WaitUntilServing(ChildProcess& service, int nPort = 6868,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The database folder the service printed at start ("sqlite filepath is <folder>"), or ""
// when strOut holds no such line.
std::string PrintedDbFolder(const std::string& strOut);

// The diagnostic log text written so far (every file of the layout's log folder, in name
// order).
std::string ReadDiagLog(const LogsysdLayout& layout);
