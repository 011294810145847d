#pragma once
// One child process for a test: the real logsysd, logsys-send, a helper server script.
// Its standard output and standard error go to two files of its own (never pipes, so a
// child that prints a lot while the test waits for something else never blocks on a full
// pipe); Out() and Err() read them back whole at the moment of the call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileHelpers.h"
#include "support/TempDir.h"

extern char** environ;

namespace testsupport {

// This process's environment with the entries of vecOverride ("NAME=value") put in place
// of the ones of the same name, for a child that needs the usual environment plus a few
// settings.
inline std::vector<std::string> InheritedEnvironment(
    const std::vector<std::string>& vecOverride = {}) {
  std::vector<std::string> vecEnv;
  for (char** p = environ; *p; ++p) {
    const std::string strEntry = *p;
    bool blnReplaced = false;
    for (const std::string& strNew : vecOverride) {
      const size_t nName = strNew.find('=') + 1;  // the name with its '='
      if (strEntry.compare(0, nName, strNew, 0, nName) == 0) blnReplaced = true;
    }
    if (!blnReplaced) vecEnv.push_back(strEntry);
  }
  vecEnv.insert(vecEnv.end(), vecOverride.begin(), vecOverride.end());
  return vecEnv;
}

// Starts strProgram with vecArgs and exactly the environment vecEnv; a program name without
// '/' is looked up in PATH. The destructor kills a child that is still running and reaps it.
// Threads: one test thread owns the object; nothing here runs on a thread of its own.
class ChildProcess {
 public:
  ChildProcess(const std::string& strProgram, const std::vector<std::string>& vecArgs,
               const std::vector<std::string>& vecEnv)
      : m_strOutFile(m_dir.File("stdout")), m_strErrFile(m_dir.File("stderr")) {
    const int fdOut = ::open(m_strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int fdErr = ::open(m_strErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fdOut >= 0 && fdErr >= 0) Start(strProgram, vecArgs, vecEnv, fdOut, fdErr);
    if (fdOut >= 0) ::close(fdOut);
    if (fdErr >= 0) ::close(fdErr);
  }
  ~ChildProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until strText has appeared on standard output or the time-out passed; false too
  // when the child ended without printing it.
  bool WaitForOutput(const std::string& strText,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Whether it had ended is read before the output, so its last words are seen.
      const bool blnEnded = !Poll();
      if (Out().find(strText) != std::string::npos) return true;
      if (blnEnded || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits for the child to end and reaps it: the exit status, 128 + signal for a signal
  // death, or -1 when it did not end within the time-out (it is killed then) or never
  // started.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (m_pid > 0) {
      const int fdPid = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
      bool blnEnded = false;
      if (fdPid >= 0) {
        pollfd p{fdPid, POLLIN, 0};
        blnEnded = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
        ::close(fdPid);
      }
      if (!blnEnded) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        m_nExit = -1;
        return -1;
      }
      Reap(0);
    }
    return m_nExit;
  }
  void Signal(int nSignal) {
    if (m_pid > 0) ::kill(m_pid, nSignal);
  }
  // False once the child has been reaped (by WaitExit, or by WaitForOutput seeing it end).
  bool IsRunning() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  // True when the status WaitExit gave was a signal death rather than an exit.
  bool KilledBySignal() const { return m_blnSignalled; }
  // The signals the running child ignores, as the mask of /proc/<pid>/status ("SigIgn");
  // 0 when it cannot be read.
  unsigned long long IgnoredSignals() const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
      if (strLine.rfind("SigIgn:", 0) == 0) return std::stoull(strLine.substr(7), nullptr, 16);
    }
    return 0;
  }

  // Everything the child wrote so far.
  std::string Out() const { return ReadFile(m_strOutFile); }
  std::string Err() const { return ReadFile(m_strErrFile); }

 private:
  void Start(const std::string& strProgram, std::vector<std::string> vecArgv,
             std::vector<std::string> vecEnv, int fdOut, int fdErr) {
    vecArgv.insert(vecArgv.begin(), strProgram);
    std::vector<char*> argv;
    for (std::string& s : vecArgv) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : vecEnv) envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec (the test may run threads).
      ::dup2(fdOut, STDOUT_FILENO);
      ::dup2(fdErr, STDERR_FILENO);
      // The child starts with default signal handling whatever the test process set.
      ::signal(SIGPIPE, SIG_DFL);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    m_pid = pid > 0 ? pid : -1;
  }
  // Reaps the child if it has ended (nFlags WNOHANG) or waits for it (0); false while it
  // runs.
  bool Reap(int nFlags) {
    int nStatus = 0;
    if (::waitpid(m_pid, &nStatus, nFlags) != m_pid) return false;
    m_pid = -1;
    m_blnSignalled = WIFSIGNALED(nStatus);
    m_nExit =
        WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : (m_blnSignalled ? 128 + WTERMSIG(nStatus) : -1);
    return true;
  }
  // True while the child runs; reaps it when it has ended.
  bool Poll() { return m_pid > 0 && !Reap(WNOHANG); }

  TempDir m_dir{"child-output"};  // the two output files; outlives the child's writes
  std::string m_strOutFile;
  std::string m_strErrFile;
  pid_t m_pid = -1;  // the running child; -1 once reaped or when it never started
  int m_nExit = -1;
  bool m_blnSignalled = false;
};

}  // namespace testsupport
