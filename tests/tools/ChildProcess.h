#pragma once
// Child processes for the tools' tests: spawn with extra environment and an output file,
// wait for the end on a pidfd with a bounded time-out; files are read whole with
// testsupport::ReadFile.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/FileHelpers.h"
#include "tools/client/HostClient.h"

extern char** environ;

namespace toolstest {

// Waits for a child to end, blocking on a pidfd with a bounded time-out; reaps it.
// True with its wait status when it ended in time.
inline bool WaitChild(pid_t pid, int nTimeoutMs, int& nStatus) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.Get() < 0) return false;
  pollfd p{pidfd.Get(), POLLIN, 0};
  if (::poll(&p, 1, nTimeoutMs) <= 0) return false;
  return ::waitpid(pid, &nStatus, 0) == pid;
}

// Spawns argv with extra environment entries; stdout and stderr go to strOutFile.
inline pid_t Spawn(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnv,
                   const std::string& strOutFile) {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) {
    std::string s = *p;
    bool bReplaced = false;
    for (const std::string& e : vecEnv) {
      if (s.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0) bReplaced = true;
    }
    if (!bReplaced) env.push_back(s);
  }
  env.insert(env.end(), vecEnv.begin(), vecEnv.end());
  std::vector<char*> argv, envp;
  for (const std::string& s : vecArgs) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (const std::string& s : env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

using testsupport::ReadFile;  // a child's output file, read whole

}  // namespace toolstest
