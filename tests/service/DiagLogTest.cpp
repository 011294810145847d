// The diagnostic log: names and lines from a fixed clock, appends, the disabled log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "service/DiagLog.h"
#include "service/TestSupport.h"
#include "support/FileHelpers.h"

namespace {

using testsupport::ReadFile;

// The file name is "Glimra", then year, month and day with no zero padding, so 1 November (11 + 1)
// and 11 January (1 + 11) both give Glimra2024111.txt; the last two cases pin that shared name.
// The time is hour, minute and second, also unpadded: 9:05:07 gives "957" and midnight gives
// "000".
TEST(DiagLogTest, DatesAndTimesHaveNoLeadingZeros) {
  struct Case {
    const char* szName;
    std::tm tmValue;
    const char* szFile;
    const char* szTime;
  };
  const Case cases[] = {
      {"single-digit month and day", Tm(2024, 3, 5, 9, 5, 7), "Glimra202435.txt", "957"},
      {"two-digit month and day", Tm(2024, 11, 15, 23, 59, 59), "Glimra20241115.txt", "235959"},
      {"midnight", Tm(2024, 1, 1, 0, 0, 0), "Glimra202411.txt", "000"},
      {"1 November", Tm(2024, 11, 1, 10, 0, 0), "Glimra2024111.txt", "1000"},
      {"11 January shares that name", Tm(2024, 1, 11, 10, 0, 0), "Glimra2024111.txt", "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.szFile, CDiagLog::FileName(c.tmValue));
    EXPECT_EQ(c.szTime, CDiagLog::FormatTime(c.tmValue));
  }
  // A line is the date digits and the time digits run together ("202435" + "957"), then the thread
  // value in brackets, ": ", the message, and CRLF.
  EXPECT_EQ("202435957[0x1a2b]: Hello\r\n",
            CDiagLog::FormatLine(Tm(2024, 3, 5, 9, 5, 7), "0x1a2b", L"Hello"));
  // The thread value must be "0x" followed by at least one lowercase hex digit and nothing else.
  const std::string strThread = CDiagLog::ThreadValue();
  ASSERT_GT(strThread.size(), 2u);
  EXPECT_EQ("0x", strThread.substr(0, 2));
  EXPECT_EQ(std::string::npos, strThread.find_first_not_of("0123456789abcdef", 2)) << strThread;
}

TEST(DiagLogTest, WritesAppendDailyFiles) {
  UseUtc();
  testsupport::TempDir folder;
  const std::string strLogDir = folder.Path() + "/VoSysLog";
  // The clock lambda captures tNow by reference, so each tNow += 1 below moves the log's clock.
  // Starting at 23:59:58 makes the second step cross into 6 March.
  std::time_t tNow = UtcTime(2024, 3, 5, 23, 59, 58);
  CDiagLog log(WideText::FromUtf8(strLogDir), [&] { return tNow; });

  // Before SetEnabled(true), Write drops the line, yet Flush still reports success and the folder
  // is never created.
  log.Write(L"off");
  ASSERT_TRUE(log.Flush());
  EXPECT_FALSE(std::filesystem::exists(strLogDir)) << "a disabled log creates nothing";

  log.SetEnabled(true);
  log.Write(L"first");
  tNow += 1;
  // Wide characters reach the file as UTF-8 bytes, as the expected text below shows.
  log.Write(L"zweite \u00fc\u6587");
  // An embedded newline is written unchanged; only the end of each line gets CRLF.
  log.Write(L"two\nlines");
  tNow += 1;  // 2024-03-06 00:00:00
  // A line whose clock reads the next day opens that day's file, while earlier lines stay in the
  // previous file.
  log.Write(L"next day");
  ASSERT_TRUE(log.Flush());

  const std::string strThread = CDiagLog::ThreadValue();
  EXPECT_EQ("202435235958[" + strThread + "]: first\r\n" + "202435235959[" + strThread +
                "]: zweite \xC3\xBC\xE6\x96\x87\r\n" + "202435235959[" + strThread +
                "]: two\nlines\r\n",
            ReadFile(strLogDir + "/Glimra202435.txt"));
  // At midnight the time part is "000", right after the date digits "202436".
  EXPECT_EQ("202436000[" + strThread + "]: next day\r\n",
            ReadFile(strLogDir + "/Glimra202436.txt"));
}

// A plain file at the log folder's path keeps the folder from being made. With no fallback folder,
// the whole line goes to standard output after "open log failed:" and is followed by two spaces
// and a newline.
TEST(DiagLogTest, UnopenableFileGoesToStandardOutput) {
  UseUtc();
  testsupport::TempDir folder;
  const std::string strBlocker = folder.Path() + "/VoSysLog";
  std::ofstream(strBlocker) << "a file where the folder should be";
  CDiagLog log(WideText::FromUtf8(strBlocker), [] { return UtcTime(2024, 3, 5, 9, 5, 7); });
  log.SetEnabled(true);
  testing::internal::CaptureStdout();
  log.Write(L"Hello");
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ("open log failed:202435957[" + CDiagLog::ThreadValue() + "]: Hello\r\n  \n",
            testing::internal::GetCapturedStdout());
}

// The third constructor argument is a fallback folder. Its missing parents ("state") are created
// too, the line lands there, and nothing reaches standard output.
TEST(DiagLogTest, AFolderThatCannotBeWrittenSendsLinesToTheFallback) {
  UseUtc();
  testsupport::TempDir folder;
  const std::string strBlocker = folder.Path() + "/VoSysLog";
  std::ofstream(strBlocker) << "a file where the folder should be";
  const std::string strState = folder.Path() + "/state/logsysd";
  CDiagLog log(
      WideText::FromUtf8(strBlocker), [] { return UtcTime(2024, 3, 5, 9, 5, 7); }, strState);
  log.SetEnabled(true);
  testing::internal::CaptureStdout();
  log.Write(L"Hello");
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("202435957[" + CDiagLog::ThreadValue() + "]: Hello\r\n",
            ReadFile(strState + "/Glimra202435.txt"));
  struct stat st {};
  ASSERT_EQ(0, stat(strState.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777) << "a folder made for the log is the user's alone";

  // The folder beside the executable is tried first at every line: once it can be
  // written, the lines go there again.
  std::filesystem::remove(strBlocker);
  // Once the blocker is removed, this line creates and uses the primary folder again, and the
  // fallback file does not receive it.
  log.Write(L"Back");
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ("202435957[" + CDiagLog::ThreadValue() + "]: Back\r\n",
            ReadFile(strBlocker + "/Glimra202435.txt"));
  EXPECT_EQ(std::string::npos, ReadFile(strState + "/Glimra202435.txt").find("Back"));
}

// StateFolder appends "/logsysd" to XDG_STATE_HOME only when that value is absolute and not empty.
// Otherwise it uses HOME plus "/.local/state/logsysd", and it returns an empty string when neither
// rule applies.
TEST(DiagLogTest, StateFolderFollowsTheXdgRule) {
  struct Case {
    const char* szName;
    const char* szXdgState;  // null: unset
    const char* szHome;      // null: unset
    const char* szExpected;
  };
  const Case cases[] = {
      {"XDG_STATE_HOME set", "/x/state", "/home/u", "/x/state/logsysd"},
      {"XDG_STATE_HOME unset", nullptr, "/home/u", "/home/u/.local/state/logsysd"},
      {"XDG_STATE_HOME relative is ignored", "rel/state", "/home/u",
       "/home/u/.local/state/logsysd"},
      {"XDG_STATE_HOME empty is ignored", "", "/home/u", "/home/u/.local/state/logsysd"},
      {"neither", nullptr, nullptr, ""},
  };
  const char* szOldState = std::getenv("XDG_STATE_HOME");
  const char* szOldHome = std::getenv("HOME");
  // The old values are copied into strings because setenv and unsetenv may invalidate the pointers
  // getenv returned.
  const std::string strOldState = szOldState ? szOldState : "";
  const std::string strOldHome = szOldHome ? szOldHome : "";
  auto put = [](const char* szName, const char* szValue) {
    if (szValue) {
      setenv(szName, szValue, 1);
    } else {
      unsetenv(szName);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    put("XDG_STATE_HOME", c.szXdgState);
    put("HOME", c.szHome);
    EXPECT_EQ(c.szExpected, CDiagLog::StateFolder());
  }
  // A variable that was unset before the test is unset again, rather than left set to an empty
  // value.
  put("XDG_STATE_HOME", szOldState ? strOldState.c_str() : nullptr);
  put("HOME", szOldHome ? strOldHome.c_str() : nullptr);
}

TEST(DiagLogTest, FilesAreOwnerOnlyAndMaskedWhenAsked) {
  UseUtc();
  testsupport::TempDir folder;
  const std::string strLogDir = folder.Path() + "/VoSysLog";
  CDiagLog log(WideText::FromUtf8(strLogDir), [] { return UtcTime(2024, 3, 5, 9, 5, 7); });
  log.SetEnabled(true);
  const std::string strFile = strLogDir + "/Glimra202435.txt";
  const WideText strMessage = L"got {\"UserName\":\"alice\",\"DwgFileName\":\"/home/alice/p.dwg\"}";
  const std::string strToken = CRedactor::UserToken("salt", "alice");
  struct Case {
    const char* szName;
    CRedactor redactor;
    std::string strExpected;  // the message part of the line
  };
  // A default CRedactor changes nothing. The first flag cuts the DwgFileName value down to its
  // base name, and the second replaces the UserName value with UserToken("salt", name).
  const Case cases[] = {
      {"switches off", CRedactor(),
       "got {\"UserName\":\"alice\",\"DwgFileName\":\"/home/alice/p.dwg\"}"},
      {"paths", CRedactor(true, false, "salt"),
       "got {\"UserName\":\"alice\",\"DwgFileName\":\"p.dwg\"}"},
      {"users", CRedactor(false, true, "salt"),
       "got {\"UserName\":\"" + strToken + "\",\"DwgFileName\":\"/home/alice/p.dwg\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Removing the file each round means ReadFile sees only this round's line, and the 0600 check
    // covers a freshly created file.
    std::filesystem::remove(strFile);
    log.SetRedactor(c.redactor);
    log.Write(strMessage);
    ASSERT_TRUE(log.Flush());
    EXPECT_EQ("202435957[" + CDiagLog::ThreadValue() + "]: " + c.strExpected + "\r\n",
              ReadFile(strFile));
    struct stat st {};
    ASSERT_EQ(0, stat(strFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
  // A file an older version left readable by everyone is narrowed on the next line.
  chmod(strFile.c_str(), 0644);
  // Reopening the existing 0644 file for this line resets its mode to owner-only.
  log.Write(L"again");
  ASSERT_TRUE(log.Flush());
  struct stat st {};
  ASSERT_EQ(0, stat(strFile.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// The writer thread masks and writes; the caller only queues. Lines from many threads
// keep each thread's order, and destroying the log writes every line queued before.
TEST(DiagLogTest, EveryQueuedLineIsWrittenInOrderBeforeTheLogIsGone) {
  UseUtc();
  testsupport::TempDir folder;
  const std::string strLogDir = folder.Path() + "/VoSysLog";
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::string strWriterThread;
  {
    CDiagLog log(WideText::FromUtf8(strLogDir), [] { return UtcTime(2024, 3, 5, 9, 5, 7); });
    log.SetEnabled(true);
    // The memory holds "alice" as a known user value, so the user masking also replaces it inside
    // free text like "by alice", not only in a UserName field.
    auto pMemory = std::make_shared<CRedactionMemory>();
    pMemory->NoteUserValue(L"alice");
    log.SetRedactor(CRedactor(false, true, "salt", pMemory));
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
      // Four threads each write 2000 lines concurrently, so the file must hold 8000 lines whose
      // order between threads is free.
      vecThreads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.Write(WideText::FromUtf8("t" + std::to_string(t) + " n" + std::to_string(i) +
                                       " by alice"));
        }
      });
    }
    for (std::thread& thread : vecThreads) thread.join();
  }  // no Flush: the destructor writes what is queued
  const std::string strLog = ReadFile(strLogDir + "/Glimra202435.txt");
  const std::string strToken = CRedactor::UserToken("salt", "alice");
  std::vector<int> vecNext(kThreads, 0);
  std::istringstream lines(strLog);
  std::string strLine;
  int nLines = 0;
  while (std::getline(lines, strLine)) {
    ++nLines;
    // The thread number follows "]: t" and the line index follows " n". std::stoi stops at the
    // first non-digit, so the text after each number is ignored.
    const size_t nAt = strLine.find("]: t");
    ASSERT_NE(std::string::npos, nAt) << strLine;
    const int t = std::stoi(strLine.substr(nAt + 4));
    const int i = std::stoi(strLine.substr(strLine.find(" n", nAt) + 2));
    ASSERT_TRUE(t >= 0 && t < kThreads) << strLine;
    // vecNext holds the next index expected from each thread. Any interleaving between threads
    // passes, but a skipped, repeated or swapped line within one thread fails.
    EXPECT_EQ(vecNext[t], i) << "lines of one thread stay in order";
    vecNext[t] = i + 1;
    // getline splits only at "\n", so each line keeps its trailing "\r"; the token must sit
    // directly before it.
    EXPECT_NE(std::string::npos, strLine.find("by " + strToken + "\r")) << strLine;
  }
  EXPECT_EQ(kThreads * kLines, nLines);
  // Not one occurrence of the raw user value may remain anywhere in the file.
  EXPECT_EQ(std::string::npos, strLog.find("alice"));
}

}  // namespace
