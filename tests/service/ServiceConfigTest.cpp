// The configuration file: reading, every key, defaults, null values, bad JSON.
#include "service/ServiceConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "service/TestSupport.h"

namespace {

// Each initializer is the value a ServiceConfig holds after parsing "{}", so a case only overrides
// the fields its text is meant to change.
struct Expected {
  bool blnLog = false;
  bool blnDebug = false;
  // The limit of 10000 also stands for zero, negative and null values, which are all read as
  // absent.
  int32_t nMax = 10000;
  // Unlike the limit, the keep time has no range check: -2 is kept as written and null reads as 0.
  int32_t nKeep = 24;
  bool blnHasInterval = false;
  // This value only counts together with blnHasInterval, which turns true for any "Interval" key,
  // null included.
  int32_t nInterval = 604800;
  const wchar_t* szStoreKey = L"ZEBRAHOLDSWINTERLAMP";
  // True when the key is shorter than 16 UTF-8 bytes; the store key then keeps its default and a
  // "StoreKey refused" line is printed.
  bool blnKeyRefused = false;
  const wchar_t* szCaFile = L"";
};

// Every case parses text that is valid JSON, so ParseServiceConfig must return true, and each
// listed field of the resulting config must equal the case's Expected.
TEST(ServiceConfigTest, KeysDefaultsAndNulls) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    Expected expected;
  };
  // The helper starts from the defaults and lets the lambda change a copy, so each case names only
  // its differences; the auto parameter accepts each case's own lambda type.
  auto with = [](auto fn) {
    Expected e;
    fn(e);
    return e;
  };
  // The key length is counted in UTF-8 bytes: eight U+00E9 characters take two bytes each, 16 in
  // all, so that key is accepted although it has only eight characters, while 15 ASCII bytes are
  // refused.
  const Case cases[] = {
      {"empty object: defaults", L"{}", Expected()},
      {"Log 1", L"{\"Log\": 1}", with([](Expected& e) { e.blnLog = true; })},
      {"Log 2 is off", L"{\"Log\": 2}", Expected()},
      {"Log null is absent", L"{\"Log\": null}", Expected()},
      {"Debug 1", L"{\"Debug\": 1}", with([](Expected& e) { e.blnDebug = true; })},
      {"Debug 0", L"{\"Debug\": 0}", Expected()},
      {"limit 250", L"{\"MaxCommandCout\": 250}", with([](Expected& e) { e.nMax = 250; })},
      {"limit -5 means 10000", L"{\"MaxCommandCout\": -5}", Expected()},
      {"limit 0 means 10000", L"{\"MaxCommandCout\": 0}", Expected()},
      {"limit null means 10000", L"{\"MaxCommandCout\": null}", Expected()},
      {"keep 3", L"{\"LogKeepTime\": 3}", with([](Expected& e) { e.nKeep = 3; })},
      {"keep -2 unchecked", L"{\"LogKeepTime\": -2}", with([](Expected& e) { e.nKeep = -2; })},
      {"keep null reads 0", L"{\"LogKeepTime\": null}", with([](Expected& e) { e.nKeep = 0; })},
      {"interval 0", L"{\"Interval\": 0}", with([](Expected& e) {
         // An explicit 0 differs from absence: the flag is set and the default 604800 is replaced.
         e.blnHasInterval = true;
         e.nInterval = 0;
       })},
      {"interval 60", L"{\"Interval\": 60}", with([](Expected& e) {
         e.blnHasInterval = true;
         e.nInterval = 60;
       })},
      {"interval null reads 0", L"{\"Interval\": null}", with([](Expected& e) {
         // Null reads as 0 here too, but it still counts as a present key.
         e.blnHasInterval = true;
         e.nInterval = 0;
       })},
      {"store key of 16 bytes", L"{\"StoreKey\": \"0123456789ABCDEF\"}",
       with([](Expected& e) { e.szStoreKey = L"0123456789ABCDEF"; })},
      {"store key of 15 bytes refused", L"{\"StoreKey\": \"0123456789ABCDE\"}",
       with([](Expected& e) { e.blnKeyRefused = true; })},
      {"store key counted in UTF-8 bytes", L"{\"StoreKey\": \"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\"}",
       with([](Expected& e) { e.szStoreKey = L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"; })},
      {"CA bundle", L"{\"CaFile\": \"ca.pem\"}", with([](Expected& e) { e.szCaFile = L"ca.pem"; })},
      {"every key", L"{\"Log\":1,\"Debug\":1,\"MaxCommandCout\":3,\"LogKeepTime\":1,\"Interval\":5}",
       with([](Expected& e) {
         // All keys set in one object must not disturb one another.
         e.blnLog = e.blnDebug = true;
         e.nMax = 3;
         e.nKeep = 1;
         e.blnHasInterval = true;
         e.nInterval = 5;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ServiceConfig config;
    // The refusal message goes to stdout, so capture starts before the parse and is read right
    // after it, before any other output can mix in.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ParseServiceConfig(c.szText, config));
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.expected.blnLog, config.blnLog);
    EXPECT_EQ(c.expected.blnDebug, config.blnDebug);
    EXPECT_EQ(c.expected.nMax, config.nMaxCommandCount);
    EXPECT_EQ(c.expected.nKeep, config.nLogKeepTime);
    EXPECT_EQ(c.expected.blnHasInterval, config.blnHasInterval);
    EXPECT_EQ(c.expected.nInterval, config.nInterval);
    EXPECT_EQ(WideText(c.expected.szStoreKey), config.strStoreKey);
    EXPECT_EQ(c.expected.blnKeyRefused, config.blnStoreKeyRefused);
    // The message must appear exactly when the key is refused, so an accepted key prints nothing.
    EXPECT_EQ(c.expected.blnKeyRefused, strOut.find("StoreKey refused") != std::string::npos)
        << strOut;
    EXPECT_EQ(WideText(c.expected.szCaFile), config.strCaFile);
  }
}

// Text that fails as JSON, or whose root is not an object, must return false, print one message
// and leave the config as it was.
TEST(ServiceConfigTest, TextThatIsNoJsonChangesNothing) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    const char* szMessage;
  };
  // The message embeds the text between "InitSysConfig:" and " failed", so empty text yields
  // "InitSysConfig: failed" with nothing in between.
  const Case cases[] = {
      {"empty text", L"", "CLogSysMgr::InitSysConfig: failed\n"},
      {"not JSON", L"Log=1", "CLogSysMgr::InitSysConfig:Log=1 failed\n"},
      {"cut object", L"{\"Log\": 1", "CLogSysMgr::InitSysConfig:{\"Log\": 1 failed\n"},
      // A root that is no object would answer "Log" and "Debug" through index paths.
      {"array root", L"[1,2]", "CLogSysMgr::InitSysConfig:[1,2] failed\n"},
      {"number root", L"1", "CLogSysMgr::InitSysConfig:1 failed\n"},
      {"string root", L"\"Log\"", "CLogSysMgr::InitSysConfig:\"Log\" failed\n"},
      {"null root", L"null", "CLogSysMgr::InitSysConfig:null failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ServiceConfig config;
    // Non-default values are preset so that a rejected parse is shown to leave the config
    // untouched rather than reset it to defaults.
    config.blnLog = true;  // a value that "change nothing" must keep
    config.nLogKeepTime = 7;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ParseServiceConfig(c.szText, config));
    EXPECT_EQ(c.szMessage, testing::internal::GetCapturedStdout());
    EXPECT_TRUE(config.blnLog);
    EXPECT_EQ(7, config.nLogKeepTime);
  }
}

// ReadCfgFile drops each '\n' and keeps every other byte, decoding the file's UTF-8 into wide
// text.
TEST(ServiceConfigTest, FileLinesAreJoinedWithoutLineFeeds) {
  testsupport::TempDir folder;
  struct Case {
    const char* szName;
    std::string strFile;
    const wchar_t* szText;
  };
  // Only '\n' is removed, so "\r\n" leaves '\r' behind, and a line feed inside a JSON string is
  // lost, turning "a\nb" into "ab".
  const Case cases[] = {
      {"one line", "{\"Log\": 1}", L"{\"Log\": 1}"},
      {"spread over lines", "{\n\"Log\": 1,\n\"Debug\": 1\n}\n", L"{\"Log\": 1,\"Debug\": 1}"},
      {"carriage returns stay", "{\r\n\"Log\": 1\r\n}", L"{\r\"Log\": 1\r}"},
      {"line break inside a value is lost", "{\"CaFile\": \"a\nb\"}", L"{\"CaFile\": \"ab\"}"},
      {"UTF-8", "{\"StoreKey\": \"\xE6\x96\x87\"}", L"{\"StoreKey\": \"\u6587\"}"},
      {"empty file", "", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // The same path is reused each time; the temporary ofstream truncates the file and closes at
    // the end of the statement, before ReadCfgFile opens it, and binary mode writes "\r\n" as
    // given.
    const std::string strPath = folder.Path() + "/VoLogSys.cfg";
    std::ofstream(strPath, std::ios::binary) << c.strFile;
    EXPECT_EQ(WideText(c.szText), ReadCfgFile(WideText::FromUtf8(strPath)));
  }
  // A multi-line file configures exactly like the same object on one line.
  std::ofstream(folder.Path() + "/multi.cfg") << "{\n \"Log\": 1,\n \"MaxCommandCout\": 9\n}\n";
  // Joining the lines must leave JSON that parses to the same settings as the one-line form.
  ServiceConfig config;
  ASSERT_TRUE(ParseServiceConfig(ReadCfgFile(WideText::FromUtf8(folder.Path() + "/multi.cfg")),
                                 config));
  EXPECT_TRUE(config.blnLog);
  EXPECT_EQ(9, config.nMaxCommandCount);
}

// A missing file reads as empty text and prints one line naming the path exactly as it was passed.
TEST(ServiceConfigTest, MissingFileIsReportedAndReadsEmpty) {
  testsupport::TempDir folder;
  const std::string strPath = folder.Path() + "/missing/VoLogSys.cfg";
  testing::internal::CaptureStdout();
  EXPECT_EQ(WideText(), ReadCfgFile(WideText::FromUtf8(strPath)));
  EXPECT_EQ("CLogSysMgr::ReadCfgFile " + strPath + " failed\n",
            testing::internal::GetCapturedStdout());
}

// A path that is no regular file reads as a missing file at once: a FIFO would otherwise
// hold the start until a writer came.
TEST(ServiceConfigTest, PathThatIsNoRegularFileReadsAsMissing) {
  // Each entry is a path that exists but is not a regular file, plus one link to a regular file as
  // a control.
  testsupport::TempDir folder;
  const std::string strFifo = folder.Path() + "/fifo.cfg";
  ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
  const std::string strFolder = folder.Path() + "/folder.cfg";
  ASSERT_EQ(0, mkdir(strFolder.c_str(), 0700));
  const std::string strDevice = folder.Path() + "/device.cfg";
  // The link resolves to a character device, so the type check judges the link's target, and the
  // device is refused like the FIFO.
  ASSERT_EQ(0, symlink("/dev/zero", strDevice.c_str()));
  const std::string strLink = folder.Path() + "/link.cfg";
  std::ofstream(folder.Path() + "/real.cfg") << "{\"Log\": 1}";
  // A link to a regular file is followed and read, so links as such are not refused, only targets
  // that are not regular files.
  ASSERT_EQ(0, symlink((folder.Path() + "/real.cfg").c_str(), strLink.c_str()));
  struct Case {
    const char* szName;
    std::string strPath;
    const wchar_t* szText;  // nullptr: read as missing
  };
  const Case cases[] = {
      {"FIFO", strFifo, nullptr},
      {"folder", strFolder, nullptr},
      {"link to a device", strDevice, nullptr},
      {"link to a regular file is read", strLink, L"{\"Log\": 1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testing::internal::CaptureStdout();
    const WideText strText = ReadCfgFile(WideText::FromUtf8(c.strPath));
    const std::string strOut = testing::internal::GetCapturedStdout();
    if (c.szText) {
      EXPECT_EQ(WideText(c.szText), strText);
      // A successful read prints nothing.
      EXPECT_EQ("", strOut);
    } else {
      EXPECT_EQ(WideText(), strText);
      EXPECT_EQ("CLogSysMgr::ReadCfgFile " + c.strPath + " failed\n", strOut);
    }
  }
}

// The place beside the executable is looked at first, whatever lies there; the system
// file only when nothing does.
TEST(ServiceConfigTest, SystemFileIsReadOnlyWhenNothingLiesAtTheSeedsPlace) {
  // The system path is a parameter, so the test uses its own "etc" folder and never touches the
  // real one.
  testsupport::TempDir folder;
  const std::string strSystem = folder.Path() + "/etc/VoLogSys.cfg";
  ASSERT_EQ(0, mkdir((folder.Path() + "/etc").c_str(), 0700));
  std::ofstream(strSystem) << "{\"Log\": 1}";
  const std::string strSeedFile = folder.Path() + "/seed.cfg";
  std::ofstream(strSeedFile) << "{}";
  const std::string strSeedFifo = folder.Path() + "/seed-fifo.cfg";
  ASSERT_EQ(0, mkfifo(strSeedFifo.c_str(), 0600));
  const std::string strSeedDangling = folder.Path() + "/seed-dangling.cfg";
  // The dangling link is an entry whose target is gone; it still wins, so the presence check looks
  // at the entry itself and does not follow it.
  ASSERT_EQ(0, symlink((folder.Path() + "/gone").c_str(), strSeedDangling.c_str()));
  const std::string strSeedMissing = folder.Path() + "/no/such/VoLogSys.cfg";
  struct Case {
    const char* szName;
    std::string strSeed;
    const char* szSystem;
    std::string strExpected;
  };
  // When neither path exists, the seed path is returned, so the failure message ReadCfgFile then
  // prints names it; a null system path falls back to the seed path too.
  const Case cases[] = {
      {"a file at the seed's place", strSeedFile, strSystem.c_str(), strSeedFile},
      {"a FIFO at the seed's place still wins (and reads as missing)", strSeedFifo,
       strSystem.c_str(), strSeedFifo},
      {"a dangling link at the seed's place still wins", strSeedDangling, strSystem.c_str(),
       strSeedDangling},
      {"nothing at the seed's place", strSeedMissing, strSystem.c_str(), strSystem},
      {"nothing anywhere: the seed's place, for its message", strSeedMissing,
       "/no/such/etc/VoLogSys.cfg", strSeedMissing},
      {"no system place", strSeedMissing, nullptr, strSeedMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strExpected,
              ChooseConfigPath(WideText::FromUtf8(c.strSeed), c.szSystem).ToUtf8String());
  }
  // The production default for the system path is pinned here.
  EXPECT_STREQ("/etc/logsys/VoLogSys.cfg", kSystemConfigPath);
}

TEST(ServiceConfigTest, PrivacySwitchesAndDiskBudget) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    bool blnPaths, blnUsers;
    int64_t nMaxDisk;
  };
  // 268435456 is 256 × 1024 × 1024; 10737418240 is 10 GiB, past 32 bits, so the budget must be
  // read as a 64-bit value, and only the value 1 turns a switch on.
  const Case cases[] = {
      {"defaults: both off, 256 MiB", L"{}", false, false, 268435456},
      {"paths", L"{\"RedactPaths\": 1}", true, false, 268435456},
      {"users", L"{\"RedactUsers\": 1}", false, true, 268435456},
      {"2 is not on", L"{\"RedactPaths\": 2, \"RedactUsers\": 2}", false, false, 268435456},
      {"null is off", L"{\"RedactUsers\": null}", false, false, 268435456},
      {"budget beyond 32 bits", L"{\"MaxDiskUsage\": 10737418240}", false, false, 10737418240},
      {"budget 0 keeps the default", L"{\"MaxDiskUsage\": 0}", false, false, 268435456},
      {"negative budget keeps the default", L"{\"MaxDiskUsage\": -1}", false, false, 268435456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ServiceConfig config;
    EXPECT_TRUE(ParseServiceConfig(c.szText, config));
    EXPECT_EQ(c.blnPaths, config.blnRedactPaths);
    EXPECT_EQ(c.blnUsers, config.blnRedactUsers);
    EXPECT_EQ(c.nMaxDisk, config.nMaxDiskUsage);
  }
}

// Unlike the other switches, this one is on for any value except 0, and null reads as 0.
TEST(ServiceConfigTest, AckAfterStoreIsOnUnlessZero) {
  struct Case {
    const char* szName;
    const wchar_t* szText;
    bool blnAckAfterStore;
  };
  const Case cases[] = {
      {"absent: on", L"{}", true},
      {"1: on", L"{\"AckAfterStore\": 1}", true},
      {"0: on receipt", L"{\"AckAfterStore\": 0}", false},
      {"2 reads as on", L"{\"AckAfterStore\": 2}", true},
      {"null reads as 0", L"{\"AckAfterStore\": null}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ServiceConfig config;
    // The field is preset to the opposite of the expected value, so each case proves that the
    // parse writes it instead of leaving it as it was.
    config.blnAckAfterStore = !c.blnAckAfterStore;  // the parse must set it either way
    EXPECT_TRUE(ParseServiceConfig(c.szText, config));
    EXPECT_EQ(c.blnAckAfterStore, config.blnAckAfterStore);
  }
}

}  // namespace
