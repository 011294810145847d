// The shared helpers themselves: a child process's status, output and environment, the
// frame header, and the recording service context's rotation and records. A fault here
// would make every suite that relies on them pass or fail for the wrong reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/ServiceContext.h"
#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/FramingClient.h"
#include "support/RecordingServiceContext.h"
#include "support/TempDir.h"

using testsupport::ChildProcess;
using testsupport::InheritedEnvironment;

namespace {

ChildProcess Shell(const std::string& strScript) {
  return ChildProcess("/bin/sh", {"-c", strScript}, InheritedEnvironment());
}

}  // namespace

TEST(ChildProcessTest, ExitStatusSignalDeathAndTimeOut) {
  struct Case {
    const char* szName;
    std::string strScript;
    std::chrono::milliseconds timeout;
    int nStatus;
    bool blnSignalled;
  };
  const Case cases[] = {
      {"exit 0", "exit 0", std::chrono::seconds(20), 0, false},
      {"exit 3", "exit 3", std::chrono::seconds(20), 3, false},
      {"killed by SIGTERM", "kill -TERM $$", std::chrono::seconds(20), 128 + SIGTERM, true},
      {"still running at the time-out: killed", "exec sleep 30", std::chrono::milliseconds(200), -1,
       false},
      {"program that does not exist", "exec /nonexistent/program", std::chrono::seconds(20), 127,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ChildProcess child = Shell(c.strScript);
    ASSERT_TRUE(child.IsRunning());
    EXPECT_EQ(c.nStatus, child.WaitExit(c.timeout));
    EXPECT_EQ(c.blnSignalled, child.KilledBySignal());
    EXPECT_FALSE(child.IsRunning());
    // A second wait answers the same without a child to wait for.
    EXPECT_EQ(c.nStatus, child.WaitExit(c.timeout));
  }
}

TEST(ChildProcessTest, ChattyChildIsNeverBlockedAndBothStreamsAreKeptApart) {
  // A megabyte on standard output, far beyond a pipe's buffer, while nobody reads.
  ChildProcess child =
      Shell("head -c 1000000 /dev/zero | tr '\\000' x; echo done >&2; exit 0");
  ASSERT_EQ(0, child.WaitExit(std::chrono::seconds(60)));
  EXPECT_EQ(std::string(1000000, 'x'), child.Out());
  EXPECT_EQ("done\n", child.Err());
}

TEST(ChildProcessTest, WaitForOutputSeesTheTextAndNoticesAnEnd) {
  ChildProcess child = Shell("echo first; sleep 0.2; echo second; exit 4");
  EXPECT_TRUE(child.WaitForOutput("second"));
  // Its end is noticed: the wait for a text that never comes does not last the time-out.
  EXPECT_FALSE(child.WaitForOutput("never printed", std::chrono::seconds(120)));
  EXPECT_FALSE(child.IsRunning());
  EXPECT_EQ(4, child.WaitExit());
  EXPECT_EQ("first\nsecond\n", child.Out());
}

TEST(ChildProcessTest, EnvironmentOverridesReplaceInheritedEntries) {
  ASSERT_EQ(0, setenv("LOGSYS_SUPPORT_PROBE", "inherited", 1));
  const std::vector<std::string> vecEnv = InheritedEnvironment({"LOGSYS_SUPPORT_PROBE=set"});
  size_t nEntries = 0;
  for (const std::string& s : vecEnv) nEntries += s.rfind("LOGSYS_SUPPORT_PROBE=", 0) == 0;
  EXPECT_EQ(1u, nEntries);
  ChildProcess child("/bin/sh", {"-c", "printf %s \"$LOGSYS_SUPPORT_PROBE\""}, vecEnv);
  EXPECT_EQ(0, child.WaitExit());
  EXPECT_EQ("set", child.Out());
  // Exactly the environment given: nothing inherited that was not passed.
  ChildProcess bare("/bin/sh", {"-c", "printf %s \"${LOGSYS_SUPPORT_PROBE-unset}\""},
                    {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(0, bare.WaitExit());
  EXPECT_EQ("unset", bare.Out());
  unsetenv("LOGSYS_SUPPORT_PROBE");
}

TEST(FrameHeaderTest, BigEndianLengthInFourBytes) {
  struct Case {
    uint32_t nLength;
    std::string strBytes;
  };
  const Case cases[] = {
      {0, std::string("\0\0\0\0", 4)},
      {5, std::string("\0\0\0\5", 4)},
      {0x01020304, "\x01\x02\x03\x04"},
      {64u * 1024 * 1024 + 1, std::string("\x04\0\0\x01", 4)},
      {0xFFFFFFFF, "\xFF\xFF\xFF\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nLength);
    EXPECT_EQ(c.strBytes, testsupport::FrameHeader(c.nLength));
  }
}

TEST(RecordingServiceContextTest, RecordsWhatItIsTold) {
  {
    testsupport::RecordingServiceContext context;
    ILogSink& log = context;
    log.WriteLog(L"line one");
    context.m_blnKeepLog = false;
    log.WriteLog(L"dropped");
    EXPECT_EQ(std::vector<std::string>{"line one"}, context.Log());

    const IServiceContext& settings = context;
    IControlTarget& service = context;
    EXPECT_TRUE(settings.IsUploadAllowed());
    service.SetUploadFlag(0);
    EXPECT_FALSE(settings.IsUploadAllowed());
    service.PushMessage(L"{\"a\":1}");
    context.m_fnExitShutsDown = [](const WideText& strApp) { return strApp == WideText(L"b"); };
    EXPECT_FALSE(service.AppExit(L"a"));
    EXPECT_TRUE(service.AppExit(L"b"));
    service.Heartbeat();
    EXPECT_EQ((std::vector<std::string>{"flag:0", "push:{\"a\":1}", "exit:a", "exit:b", "beat"}),
              context.Calls());
    ASSERT_EQ(1u, context.Pushed().size());
    EXPECT_EQ(WideText(L"{\"a\":1}"), context.Pushed()[0]);
    context.ClearCalls();
    EXPECT_TRUE(context.Calls().empty());
    EXPECT_TRUE(context.Pushed().empty());
  }
}
