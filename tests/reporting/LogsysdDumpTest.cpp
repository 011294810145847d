// The real logsysd packing crash dumps for logsys-collector: a device, a FIFO and a dump of
// 16 MiB that does not compress. The crash record reaches the collector in every case,
// nothing blocks the upload or the shutdown, and every archive the service writes is
// private to its user.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cipher/Base64.h"
#include "reporting/ReportingTestSupport.h"
#include "reporting/RotatedDb.h"
#include "support/LogsysdHarness.h"

using reportingtest::CollectorFixture;
using reportingtest::RotatedDb;
using reportingtest::Str;

namespace {

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(20261213);
  std::string str(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&str[i], &v, 8);
  }
  return str;
}

unsigned ModeOf(const std::string& strPath) {
  struct stat st {};
  if (stat(strPath.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

class LogsysdDumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IsolateNetwork(); }
};

TEST_F(LogsysdDumpTest, CrashRecordReachesTheCollectorWithOrWithoutItsDump) {
  const std::string strLarge = RandomBytes(16u << 20);
  struct Case {
    const char* szName;
    const char* szDumpName;
    std::function<void(const std::string& strDump)> fnMakeDump;
    const std::string* pExpectedDump;  // null: the record comes without "dumpGzipData"
    const char* szNamedPath = nullptr;  // the crash names this path instead of its own file
    const char* szLogged = nullptr;     // a line of the diagnostic log holds it
  };
  const Case cases[] = {
      {"/dev/zero as the dump", "zero.dmp",
       [](const std::string& s) { ASSERT_EQ(0, symlink("/dev/zero", s.c_str())); }, nullptr},
      {"a FIFO as the dump", "fifo.dmp",
       [](const std::string& s) { ASSERT_EQ(0, mkfifo(s.c_str(), 0666)); }, nullptr},
      // The service's own environment (proxy credentials, say) is no dump of the host's.
      {"/proc/self/environ named as the dump", "environ.dmp", [](const std::string&) {}, nullptr,
       "/proc/self/environ", "dump refused (empty or of unknown size): /proc/self/environ"},
      {"16 MiB that does not compress", "large.dmp",
       [&](const std::string& s) {
         ASSERT_TRUE(reportingtest::WriteFile(s, strLarge));
         ASSERT_EQ(0, chmod(s.c_str(), 0644));
       },
       &strLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    reportingtest::TempDir dir;
    CollectorFixture collector(dir);
    ASSERT_TRUE(collector.Started());
    LogsysdLayout layout(collector.ConfigText(",\"Log\":1,\"Interval\":0,\"CaFile\":\"" +
                                              collector.CaFile() + "\""));
    ASSERT_TRUE(layout.WriteSettings(reportingtest::kUploadLongAgoSettings));
    const std::string strDbFolder = layout.DataDir() + "/root/prod/Logs";
    std::filesystem::create_directories(strDbFolder);
    const std::string strDump = c.szNamedPath ? c.szNamedPath : dir.File(c.szDumpName);
    c.fnMakeDump(strDump);
    {
      RotatedDb db(strDbFolder + "/Logsdb.db");
      db.RunStart(1, R"({"ProductName":"Kx CAD","ProductVer":"3.0","ProductLan":"en-US"})");
      db.User(1, 1);
      db.Fault(1, strDump);
    }

    // Whatever umask the host gives the service, its archives are its own.
    const mode_t previous = umask(0);
    ChildProcess process(layout.Binary(), {"root;prod;1;tag"}, layout.Environment());
    umask(previous);
    ASSERT_TRUE(process.WaitForOutput("begin KxEventServer start.")) << process.Out()
                                                                     << process.Err();
    // The pass must end by itself (a device or a FIFO must not block it): a shutdown would
    // cut it short after its grace and leave the file pending, which is not this test's
    // subject.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!reportingtest::Exists(strDbFolder + "/LogsBakdb.zip") &&
           std::chrono::steady_clock::now() < tDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reportingtest::Exists(strDbFolder + "/LogsBakdb.zip"))
        << "the upload pass did not end" << process.Err();
    process.Signal(SIGTERM);
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(0, process.WaitExit(std::chrono::seconds(120))) << process.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(60));

    const auto vecRecords = collector.Server().GetRecords();
    const rapidjson::Value* pCrash = nullptr;
    std::vector<rapidjson::Document> docs(vecRecords.size());
    for (size_t i = 0; i < vecRecords.size(); ++i) {
      docs[i].Parse(vecRecords[i].strJson.c_str());
      if (docs[i].IsObject() && Str(docs[i], "type") == "error") pCrash = &docs[i];
    }
    ASSERT_NE(nullptr, pCrash) << "no crash record reached the collector";
    if (c.szLogged) {
      EXPECT_NE(std::string::npos, ReadDiagLog(layout).find(c.szLogged)) << ReadDiagLog(layout);
    }
    if (!c.pExpectedDump) {
      EXPECT_FALSE(pCrash->HasMember("dumpGzipData"));
    } else {
      ASSERT_TRUE(pCrash->HasMember("dumpGzipData"));
      std::string strGunzipped;
      ASSERT_TRUE(reportingtest::Gunzip(
          Base64Decode(std::string((*pCrash)["dumpGzipData"].GetString())), strGunzipped));
      EXPECT_TRUE(strGunzipped == *c.pExpectedDump)
          << strGunzipped.size() << " bytes arrived of " << c.pExpectedDump->size();
      EXPECT_EQ(0600u, ModeOf(strDbFolder + "/large.zip"));
    }
    EXPECT_EQ(0600u, ModeOf(strDbFolder + "/LogsBakdb.zip"));
    // A refused dump leaves no archive of its name.
    if (!c.pExpectedDump) {
      const std::string strStem = std::string(c.szDumpName).substr(0, 4);
      EXPECT_FALSE(reportingtest::Exists(strDbFolder + "/" + strStem + ".zip"));
    }
  }
}

// The host deletes its dump as soon as the service has the crash record. The service's own
// copy, taken when the record was stored, reaches the collector with the record, whatever
// happened to the dump; no copy is taken of a dump over "MaxDumpSize", nor with uploading
// off. The first pass meets a server in maintenance at its first send (a user record,
// before the crash's), so the crash is sent only after the dump is gone.
TEST_F(LogsysdDumpTest, TheServiceCopiesTheDumpWhenTheCrashIsStored) {
  const std::string strDumpBytes = RandomBytes(256u << 10);
  struct Case {
    const char* szName;
    const char* szArgs;
    const char* szExtraConfig;
    bool blnCopied;
    bool blnKillAfterAck = false;  // kill -9 right after the crash's "ACK", then a restart
  };
  const Case cases[] = {
      {"uploading allowed", "root;prod;1;tag", "", true},
      {"dump over MaxDumpSize", "root;prod;1;tag", ",\"MaxDumpSize\":262143", false},
      {"uploading off", "root;prod;0;tag", "", false},
      {"killed right after the crash's ACK", "root;prod;1;tag", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    reportingtest::TempDir dir;
    collector::CollectorOptions options;
    if (!c.blnKillAfterAck) options.faults.nHttpStatus = 503;
    CollectorFixture collector(dir, options);
    ASSERT_TRUE(collector.Started());
    LogsysdLayout layout(collector.ConfigText(",\"Log\":1,\"Interval\":0,\"CaFile\":\"" +
                                              collector.CaFile() + "\"" + c.szExtraConfig));
    const std::string strDbFolder = layout.DataDir() + "/root/prod/Logs";
    const std::string strDump = dir.File("crash.dmp");
    ASSERT_TRUE(reportingtest::WriteFile(strDump, strDumpBytes));

    auto pProcess = std::make_unique<ChildProcess>(layout.Binary(),
                                                   std::vector<std::string>{c.szArgs},
                                                   layout.Environment());
    ChildProcess* pRunning = pProcess.get();
    ASSERT_TRUE(WaitUntilServing(*pProcess)) << pProcess->Out() << pProcess->Err();
    auto waitUntil = [&](const std::function<bool()>& fnDone) {
      const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        pRunning->WaitForOutput("\x01 never printed", std::chrono::milliseconds(50));
      }
      return true;
    };
    {
      testsupport::FramingClient client;
      ASSERT_TRUE(client.IsConnected());
      // Two applications: the crash of the first leaves the service running.
      for (const char* szApp : {"1", "2"}) {
        ASSERT_TRUE(client.SendMessage(std::string("74;2025;{\"MsgType\":1,\"MsgApp\":\"") + szApp +
                                       "\",\"MsgData\":{\"ProductName\":\"KxCAD\"}}"));
      }
      // A user record: the first send of a pass, before the crash's.
      ASSERT_TRUE(
          client.SendMessage(R"(74;2025;{"MsgType":2,"MsgApp":"1","MsgData":{"UserId":1}})"));
      ASSERT_TRUE(client.SendMessage(
          R"(74;2025;{"MsgType":4,"MsgApp":"1","MsgData":{"DwgFileName":"a.dwg","DumpFileName":")" +
          strDump + R"("}})"));
      // The "ACK" says the crash record is stored: the host deletes its dump at once.
      ASSERT_EQ(0, std::remove(strDump.c_str()));
    }
    if (c.blnKillAfterAck) {
      // The service's own copy was whole before the "ACK": a kill now loses nothing, and
      // the next start sends the crash with its dump.
      pProcess->Signal(SIGKILL);
      EXPECT_EQ(128 + SIGKILL, pProcess->WaitExit());
      pProcess = std::make_unique<ChildProcess>(
          layout.Binary(), std::vector<std::string>{c.szArgs}, layout.Environment());
      pRunning = pProcess.get();
      ASSERT_TRUE(WaitUntilServing(*pProcess)) << pProcess->Out() << pProcess->Err();
      ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : collector.Server().GetRecords()) {
          if (r.strJson.find("\"type\":\"error\"") != std::string::npos) return true;
        }
        return false;
      })) << ReadDiagLog(layout);
    } else if (std::string(c.szArgs) == "root;prod;1;tag") {
      // The first pass ended in the maintenance page; the server is back, and uploading
      // switched off and on makes the waiting file due now.
      ASSERT_TRUE(waitUntil([&] {
        rapidjson::Document status;
        const std::string strText = reportingtest::ReadFile(strDbFolder + "/status.json");
        status.Parse(strText.c_str(), strText.size());
        return status.IsObject() && Str(status, "lastError") != "<absent>" &&
               !Str(status, "lastError").empty();
      })) << ReadDiagLog(layout);
      collector.Server().SetFaults(collector::CollectorFaults());
      testsupport::FramingClient client;
      ASSERT_TRUE(client.SendMessage("2028;0"));
      ASSERT_TRUE(client.SendMessage("2028;1"));
      ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : collector.Server().GetRecords()) {
          if (r.strJson.find("\"type\":\"error\"") != std::string::npos) return true;
        }
        return false;
      })) << ReadDiagLog(layout);
    }
    // A stop makes every copy already queued first: what is missing now was never taken.
    pProcess->Signal(SIGTERM);
    ASSERT_EQ(0, pProcess->WaitExit(std::chrono::seconds(60))) << pProcess->Err();

    EXPECT_EQ(c.blnCopied, reportingtest::Exists(strDbFolder + "/crash.zip"))
        << ReadDiagLog(layout);
    EXPECT_EQ(c.blnCopied, reportingtest::Exists(strDbFolder + "/crash.zip.crash"));
    for (const auto& r : collector.Server().GetRecords()) {
      rapidjson::Document doc;
      doc.Parse(r.strJson.c_str());
      if (!doc.IsObject() || Str(doc, "type") != "error") continue;
      ASSERT_EQ(c.blnCopied, doc.HasMember("dumpGzipData"));
      if (c.blnCopied) {
        std::string strGunzipped;
        ASSERT_TRUE(reportingtest::Gunzip(
            Base64Decode(std::string(doc["dumpGzipData"].GetString())), strGunzipped));
        EXPECT_TRUE(strGunzipped == strDumpBytes)
            << strGunzipped.size() << " bytes arrived of " << strDumpBytes.size();
      }
    }
  }
}
