// The dump copier: a dump opened when its crash is stored is copied even after the host
// deleted it; what is refused at once; the disk budget's room; the queue's bound; a pass's
// wait for a copy; the stop that finishes the queue and the one that drops it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/DumpPacker.h"
#include "store/DbFolderFiles.h"
#include "support/FileHelpers.h"
#include "support/HostileDumps.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::string Gunzip(const std::string& strPath) {
  gzFile gz = gzopen(strPath.c_str(), "rb");
  if (!gz) return "<no archive>";
  std::string strOut;
  char szBuf[4096];
  int n = 0;
  while ((n = gzread(gz, szBuf, sizeof(szBuf))) > 0) strOut.append(szBuf, static_cast<size_t>(n));
  gzclose(gz);
  return strOut;
}

// Holds the packer thread at the start of each copy (where it asks for the budget's room)
// until the test opens the gate.
class Gate {
 public:
  int64_t Enter(int64_t nRoom) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nEntered;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_blnOpen; });
    return nRoom;
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, 10s, [&] { return m_nEntered >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blnOpen = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int m_nEntered = 0;
  bool m_blnOpen = false;
};

class DumpPackerTest : public ::testing::Test {
 protected:
  std::string Dump(const std::string& strName, const std::string& strBytes) {
    const std::string strPath = m_dumps.File(strName);
    EXPECT_TRUE(WriteFile(strPath, strBytes));
    return strPath;
  }
  std::string Archive(const std::string& strName) const { return m_folder.File(strName); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutexLines);
    return m_vecLines;
  }
  CDumpPacker::LogFn LogTo() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(m_mutexLines);
      m_vecLines.push_back(s);
    };
  }

  testsupport::TempDir m_folder;
  testsupport::TempDir m_dumps;
  std::mutex m_mutexLines;
  std::vector<std::string> m_vecLines;
};

}  // namespace

TEST_F(DumpPackerTest, ADumpDeletedAfterItsCrashWasStoredIsStillCopiedAndLinked) {
  const std::string strBytes(100000, 'd');
  const std::string strDump = Dump("app.1.dmp", strBytes);
  Gate gate;
  CDumpPacker packer(
      m_folder.Path(), [&] { return gate.Enter(-1); }, LogTo());
  ASSERT_TRUE(packer.Start());
  ASSERT_TRUE(packer.Enqueue(strDump, "k1", 1 << 20));
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_EQ(0, std::remove(strDump.c_str()));
  EXPECT_FALSE(packer.WaitFor("k1", nullptr, 50ms)) << "the copy is still being made";
  EXPECT_TRUE(packer.WaitFor("other", nullptr, 0ms)) << "no copy of another crash";
  gate.Open();
  ASSERT_TRUE(packer.WaitFor("k1", nullptr, 10s));
  EXPECT_EQ(strBytes, Gunzip(Archive("app.1.zip")));
  EXPECT_EQ(Archive("app.1.zip"),
            CDbFolderFiles::FindDumpArchive(m_folder.Path(), "app.1.zip", "k1"));
  struct stat st {};
  ASSERT_EQ(0, stat(Archive("app.1.zip").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(1u, packer.GetCopiedCount());
}

TEST_F(DumpPackerTest, WhatIsRefusedAtOnceAndWhatTheBudgetRefuses) {
  struct Case {
    const char* szName;
    std::function<std::string()> fnDump;  // the dump's path
    int64_t nMaxBytes;
    int64_t nRoom;  // what the budget leaves; negative: no budget
    bool blnQueued;
    const char* szLogged;
  };
  const std::string strRandom = [] {
    std::string s(64 << 10, '\0');
    uint32_t v = 12345;
    for (char& ch : s) ch = static_cast<char>((v = v * 1103515245u + 12345u) >> 24);
    return s;
  }();
  const Case cases[] = {
      {"missing", [&] { return m_dumps.File("gone.dmp"); }, 1 << 20, -1, false, "cannot be opened"},
      {"a FIFO",
       [&] {
         const std::string s = m_dumps.File("fifo.dmp");
         EXPECT_EQ(0, mkfifo(s.c_str(), 0600));
         return s;
       },
       1 << 20, -1, false, "not a regular file"},
      {"a folder", [&] { return m_dumps.Path(); }, 1 << 20, -1, false, "not a regular file"},
      {"one byte over MaxDumpSize", [&] { return Dump("big.dmp", std::string(1001, 'x')); }, 1000,
       -1, false, "over \"MaxDumpSize\""},
      {"the folder at its budget", [&] { return Dump("full.dmp", "x"); }, 1000, 0, true,
       "at its \"MaxDiskUsage\""},
      {"an archive larger than the room left", [&] { return Dump("room.dmp", strRandom); }, 1 << 20,
       1024, true, "would exceed \"MaxDiskUsage\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    m_vecLines.clear();
    CDumpPacker packer(
        m_folder.Path(), [&] { return c.nRoom; }, LogTo());
    ASSERT_TRUE(packer.Start());
    EXPECT_EQ(c.blnQueued, packer.Enqueue(c.fnDump(), "key", c.nMaxBytes));
    ASSERT_TRUE(packer.WaitFor("key", nullptr, 10s));
    packer.Stop(true);
    EXPECT_EQ(0u, packer.GetCopiedCount());
    const std::vector<std::string> vecLines = Lines();
    ASSERT_EQ(1u, vecLines.size());
    EXPECT_NE(std::string::npos, vecLines[0].find(c.szLogged)) << vecLines[0];
  }
  // Nothing is left in the folder: no archive, no reservation, no side record.
  EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path()));
}

TEST_F(DumpPackerTest, TheQueueIsBoundedAndAStopFinishesOrDropsWhatWaits) {
  struct Case {
    const char* szName;
    bool blnFinishQueued;
    uint64_t nCopied;  // of 1 + kMaxQueued
  };
  const Case cases[] = {
      {"a shutdown finishes the queue", true, 1 + CDumpPacker::kMaxQueued},
      {"a hard stop drops it", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    testsupport::TempDir folder;
    Gate gate;
    auto pPacker = std::make_unique<CDumpPacker>(
        folder.Path(), [&] { return gate.Enter(-1); }, LogTo());
    ASSERT_TRUE(pPacker->Start());
    // The first is taken by the thread (held at the gate); kMaxQueued more wait; one more is
    // refused.
    ASSERT_TRUE(pPacker->Enqueue(Dump("d0.dmp", "0"), "k0", 100));
    ASSERT_TRUE(gate.WaitEntered(1));
    for (size_t i = 1; i <= CDumpPacker::kMaxQueued; ++i) {
      const std::string strName = "d" + std::to_string(i);
      ASSERT_TRUE(pPacker->Enqueue(Dump(strName + ".dmp", strName), "k" + std::to_string(i), 100));
    }
    EXPECT_FALSE(pPacker->Enqueue(Dump("extra.dmp", "x"), "extra", 100));
    const std::string strLast = "k" + std::to_string(CDumpPacker::kMaxQueued);
    std::atomic<bool> blnCancel{true};
    EXPECT_FALSE(pPacker->WaitFor(strLast, &blnCancel, 10s)) << "a cancelled wait ends";
    if (c.blnFinishQueued) {
      gate.Open();
      pPacker->Stop(true);
    } else {
      std::thread stopper([&] { pPacker->Stop(false); });
      // A pass waiting for a copy that a hard stop drops is not left waiting.
      EXPECT_FALSE(pPacker->WaitFor(strLast, nullptr, 10s));
      gate.Open();
      stopper.join();
    }
    EXPECT_EQ(c.nCopied, pPacker->GetCopiedCount());
    EXPECT_EQ(c.blnFinishQueued, Exists(folder.File("d8.zip")));
    EXPECT_FALSE(Exists(folder.File("extra.zip")));
    EXPECT_FALSE(pPacker->Enqueue(Dump("late.dmp", "x"), "late", 100)) << "stopped";
    EXPECT_TRUE(pPacker->WaitFor(strLast, nullptr, 0ms));
  }
}

// A dump is a file the host wrote: procfs views, the service's folder and files (by any
// name), FIFOs and empty files are refused with their reason and never copied.
TEST_F(DumpPackerTest, OnlyAFileTheHostWroteIsCopied) {
  for (const testsupport::DumpCase& c : testsupport::MakeDumpCases(m_folder.Path(), m_dumps.Path())) {
    SCOPED_TRACE(c.szName);
    m_vecLines.clear();
    CDumpPacker packer(
        m_folder.Path(), [] { return int64_t{-1}; }, LogTo());
    ASSERT_TRUE(packer.Start());
    const std::string strKey = std::string("key ") + c.szName;
    EXPECT_EQ(c.szRefusal == nullptr, packer.Enqueue(c.strPath, strKey, 1 << 20));
    ASSERT_TRUE(packer.WaitFor(strKey, nullptr, 10s));
    packer.Stop(true);
    const std::vector<std::string> vecLines = Lines();
    ASSERT_EQ(1u, vecLines.size());
    if (c.szRefusal) {
      EXPECT_EQ(0u, packer.GetCopiedCount());
      EXPECT_NE(std::string::npos,
                vecLines[0].find("dump not copied (" + std::string(c.szRefusal) + "): " + c.strPath))
          << vecLines[0];
    } else {
      EXPECT_EQ(1u, packer.GetCopiedCount());
      EXPECT_EQ(testsupport::GoodDumpBytes(), Gunzip(Archive("good.zip")));
    }
  }
}
