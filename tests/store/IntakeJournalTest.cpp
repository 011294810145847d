// The intake journal: what goes in comes out in order, a torn tail is cut at the last whole
// record, trims follow the mark, nothing is in the clear, and a folder that went away is
// made again before the next append.
#include "store/IntakeJournal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/DbFolderFiles.h"
#include "support/TempDir.h"

namespace {

using testsupport::TempDir;

const char kKey[] = "ZEBRAHOLDSWINTERLAMP";

struct Journal {
  explicit Journal(const std::string& strFolder)
      : journal(strFolder, kKey, [this](const std::string& strLine) { vecLog.push_back(strLine); }) {}
  bool Append(uint64_t nFirst, const std::vector<std::string>& vecTexts) {
    std::vector<const std::string*> vecPtrs;
    for (const std::string& str : vecTexts) vecPtrs.push_back(&str);
    return journal.Append(nFirst, vecPtrs);
  }
  std::vector<std::string> vecLog;
  CIntakeJournal journal;
};

std::vector<std::string> JournalFiles(const std::string& strFolder) {
  std::vector<std::string> vecNames;
  for (const auto& entry : std::filesystem::directory_iterator(strFolder)) {
    uint64_t n = 0;
    if (CDbFolderFiles::ParseJournalName(entry.path().filename().string(), n)) {
      vecNames.push_back(entry.path().string());
    }
  }
  return vecNames;
}

std::string ReadAll(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(IntakeJournalTest, RecordsComeBackInOrderAboveTheMarkAndNeverInTheClear) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  {
    Journal writer(dir.Path());
    ASSERT_TRUE(writer.Append(1, {"{\"MsgType\":3,\"secret\":\"alpha\"}", "{\"b\":2}"}));
    ASSERT_TRUE(writer.Append(3, {"{\"c\":\"γ\"}"}));
  }
  const std::vector<std::string> vecFiles = JournalFiles(dir.Path());
  ASSERT_EQ(1u, vecFiles.size());
  const std::string strRaw = ReadAll(vecFiles[0]);
  EXPECT_EQ(std::string::npos, strRaw.find("alpha")) << "a telemetry value lies in the clear";
  EXPECT_EQ(std::string::npos, strRaw.find("MsgType"));

  struct Case {
    uint64_t nAfter;
    std::vector<uint64_t> vecSeqs;
  };
  for (const Case& c : {Case{0, {1, 2, 3}}, Case{1, {2, 3}}, Case{3, {}}}) {
    Journal reader(dir.Path());
    std::vector<JournalRecord> vecRecords;
    EXPECT_EQ(3u, reader.journal.Load(c.nAfter, vecRecords));
    std::vector<uint64_t> vecSeqs;
    for (const JournalRecord& r : vecRecords) vecSeqs.push_back(r.nSeq);
    EXPECT_EQ(c.vecSeqs, vecSeqs) << "after " << c.nAfter;
    if (c.nAfter == 0) {
      ASSERT_EQ(3u, vecRecords.size());
      EXPECT_EQ("{\"MsgType\":3,\"secret\":\"alpha\"}", vecRecords[0].strText);
      EXPECT_EQ("{\"c\":\"γ\"}", vecRecords[2].strText);
    }
  }
}

// Cut at every byte of the last record: the whole records stay, the rest is dropped with
// its log line, and the file is cut so the next start reads the same.
TEST(IntakeJournalTest, ATornLastRecordIsCutAtEveryByte) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::string strPath;
  int64_t nWholeBytes = 0;
  {
    Journal writer(dir.Path());
    ASSERT_TRUE(writer.Append(1, {"{\"first\":1}", "{\"second\":2}"}));
    nWholeBytes = writer.journal.GetBytes();
    ASSERT_TRUE(writer.Append(3, {"{\"third\":3}"}));
    strPath = writer.journal.TEST_CurrentPath();
  }
  const std::string strFull = ReadAll(strPath);
  ASSERT_GT(strFull.size(), static_cast<size_t>(nWholeBytes));
  for (size_t nCut = static_cast<size_t>(nWholeBytes); nCut < strFull.size(); ++nCut) {
    {
      std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
      out.write(strFull.data(), static_cast<std::streamsize>(nCut));
    }
    Journal reader(dir.Path());
    std::vector<JournalRecord> vecRecords;
    EXPECT_EQ(2u, reader.journal.Load(0, vecRecords)) << "cut at " << nCut;
    EXPECT_EQ(2u, vecRecords.size()) << "cut at " << nCut;
    const bool blnTorn = nCut > static_cast<size_t>(nWholeBytes);
    bool blnLogged = false;
    for (const std::string& strLine : reader.vecLog) {
      if (strLine.find(std::to_string(nCut - nWholeBytes) + " bytes dropped") != std::string::npos)
        blnLogged = true;
    }
    EXPECT_EQ(blnTorn, blnLogged) << "cut at " << nCut;
    EXPECT_EQ(static_cast<size_t>(nWholeBytes), ReadAll(strPath).size()) << "cut at " << nCut;
  }
  // A flipped byte inside a record is damage too: the records before it stay.
  std::string strDamaged = strFull;
  strDamaged[strDamaged.size() - 2] ^= 0x20;
  {
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strDamaged.data(), static_cast<std::streamsize>(strDamaged.size()));
  }
  Journal reader(dir.Path());
  std::vector<JournalRecord> vecRecords;
  reader.journal.Load(0, vecRecords);
  EXPECT_EQ(2u, vecRecords.size());
}

// A length past any record (damage, or a hostile file under the name) ends the file there:
// nothing of that size is ever allocated.
TEST(IntakeJournalTest, ALengthPastAnyRecordIsCutNotAllocated) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string strPath = dir.Path() + "/" + CDbFolderFiles::JournalName(1);
  {
    std::ofstream out(strPath, std::ios::binary);
    const char header[CIntakeJournal::kHeaderBytes] = {'\xff', '\xff', '\xff', '\xf0'};
    out.write(header, sizeof(header));
    out << std::string(64, 'x');
  }
  Journal reader(dir.Path());
  std::vector<JournalRecord> vecRecords;
  EXPECT_EQ(0u, reader.journal.Load(0, vecRecords));
  EXPECT_TRUE(vecRecords.empty());
  EXPECT_EQ(0u, ReadAll(strPath).size());
  ASSERT_FALSE(reader.vecLog.empty());
  EXPECT_NE(std::string::npos, reader.vecLog.back().find("80 bytes dropped")) << reader.vecLog.back();
}

TEST(IntakeJournalTest, TrimsDeleteOnlySegmentsWhoseRecordsAreAllCommitted) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // Two segments from a service that died (records 1-2, then 3), then a new writer.
  {
    Journal first(dir.Path());
    ASSERT_TRUE(first.Append(1, {"{\"a\":1}", "{\"a\":2}"}));
  }
  {
    Journal second(dir.Path());
    std::vector<JournalRecord> vecRecords;
    second.journal.Load(0, vecRecords);
    ASSERT_TRUE(second.Append(3, {"{\"a\":3}"}));
  }
  ASSERT_EQ(2u, JournalFiles(dir.Path()).size());
  Journal writer(dir.Path());
  std::vector<JournalRecord> vecRecords;
  ASSERT_EQ(3u, writer.journal.Load(0, vecRecords));
  ASSERT_TRUE(writer.Append(4, {"{\"a\":4}"}));
  ASSERT_EQ(3u, JournalFiles(dir.Path()).size());

  writer.journal.TrimUpTo(2);  // the first segment only
  EXPECT_EQ(2u, JournalFiles(dir.Path()).size());
  writer.journal.TrimUpTo(4);  // the second, never the one being written
  EXPECT_EQ(1u, JournalFiles(dir.Path()).size());
  EXPECT_EQ(writer.journal.TEST_CurrentPath(), JournalFiles(dir.Path())[0]);
  writer.journal.TrimUpTo(3, true);  // record 4 is not committed: kept
  EXPECT_EQ(1u, JournalFiles(dir.Path()).size());
  writer.journal.TrimUpTo(4, true);
  EXPECT_TRUE(JournalFiles(dir.Path()).empty());
}

TEST(IntakeJournalTest, AFolderDeletedOrMovedIsMadeAgainBeforeTheNextAppend) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string strFolder = dir.Path() + "/db";
  ASSERT_EQ(0, mkdir(strFolder.c_str(), 0700));
  Journal writer(strFolder);
  int nMade = 0;
  writer.journal.SetFolderMaker([&](std::string&) {
    ++nMade;
    return mkdir(strFolder.c_str(), 0700) == 0;
  });
  ASSERT_TRUE(writer.Append(1, {"{\"a\":1}"}));
  std::filesystem::remove_all(strFolder);
  EXPECT_TRUE(writer.Append(2, {"{\"a\":2}"}));
  EXPECT_EQ(1, nMade);
  // Moved away: the old file still has a name, elsewhere; the next record goes under the
  // folder's name again.
  std::filesystem::rename(strFolder, dir.Path() + "/moved");
  EXPECT_TRUE(writer.Append(3, {"{\"a\":3}"}));
  EXPECT_EQ(2, nMade);
  Journal reader(strFolder);
  std::vector<JournalRecord> vecRecords;
  reader.journal.Load(0, vecRecords);
  ASSERT_EQ(1u, vecRecords.size());
  EXPECT_EQ(3u, vecRecords[0].nSeq);
  // A folder that cannot be made: the append fails, one line for the stretch, no crash.
  std::filesystem::remove_all(strFolder);
  writer.journal.SetFolderMaker([](std::string& strReason) {
    strReason = "denied";
    return false;
  });
  EXPECT_FALSE(writer.Append(4, {"{\"a\":4}"}));
  EXPECT_FALSE(writer.Append(5, {"{\"a\":5}"}));
  int nLines = 0;
  for (const std::string& strLine : writer.vecLog) nLines += strLine.find("denied") != std::string::npos;
  EXPECT_EQ(1, nLines);
}

TEST(IntakeJournalTest, ASegmentNameThatIsNoFileIsLeftAloneWithoutBlocking) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string strFifo = dir.Path() + "/" + CDbFolderFiles::JournalName(1);
  ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/etc/passwd", (dir.Path() + "/" + CDbFolderFiles::JournalName(2)).c_str()));
  Journal reader(dir.Path());
  std::vector<JournalRecord> vecRecords;
  EXPECT_EQ(0u, reader.journal.Load(0, vecRecords));
  EXPECT_TRUE(vecRecords.empty());
  // The next segment is numbered after them, never written through them.
  ASSERT_TRUE(reader.Append(1, {"{\"a\":1}"}));
  EXPECT_EQ(dir.Path() + "/" + CDbFolderFiles::JournalName(3), reader.journal.TEST_CurrentPath());
}

}  // namespace
