// The privacy filter's memory across restarts: its file in the database folder, encrypted
// with the store key, written at once or not at all, and never followed or waited on when
// something hostile stands under its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cipher/Redactor.h"
#include "cipher/StoreValueCodec.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"

namespace {

// A fixed salt, so the tokens the test computes match those the redactor computes.
const char kSalt[] = "3f1c9a0e5b7d2468ace0135798badcfe";
// The same key the store's values use; the saved file must decode under it.
const std::string kKey = kDefaultStoreKey;

// The expected replacement for a user name, made with the salt the redactor gets.
std::string Token(const std::string& strName) { return CRedactor::UserToken(kSalt, strName); }

std::string Apply(const std::shared_ptr<CRedactionMemory>& pMemory, const std::string& strText) {
  // A fresh redactor around the given memory, converting through WideText. The result reflects
  // only the names that memory holds.
  return CRedactor(false, true, kSalt, pMemory).Apply(WideText::FromUtf8(strText)).ToUtf8String();
}

TEST(RedactionMemoryTest, NamesSurviveARestartEncrypted) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string strPath = dir.File(CRedactionMemory::kFileName);
  {
    CRedactionMemory before;
    // Names of four kinds: a display name with a non-ASCII letter, a domain account, a home folder
    // and a host name.
    before.NoteUserValue(L"L\u00e9a Moreau");
    before.NoteUserValue(L"CORP\\lmoreau");
    before.NoteHomeFolder(L"/home/lmoreau");
    before.NoteHostName(L"ws-lea");
    std::string strError;
    ASSERT_TRUE(before.Save(strPath, kKey, strError)) << strError;
  }
  struct stat st {};
  ASSERT_EQ(0, stat(strPath.c_str(), &st));
  // Saved readable and writable by the owner only.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string strStored = testsupport::ReadFile(strPath);
  // No fragment of any name appears in the stored bytes.
  for (const char* szSecret : {"lmoreau", "Moreau", "moreau", "ws-lea"}) {
    EXPECT_EQ(std::string::npos, strStored.find(szSecret)) << "the file is encrypted";
  }
  std::string strPlain;
  EXPECT_EQ(DecodeStatus::kOk, CStoreValueCodec(kKey).Decode(strStored, strPlain))
      << "under the store key, as the database's values";

  // After the restart: a pending crash record whose file names no user.
  auto pAfter = std::make_shared<CRedactionMemory>();
  std::string strError;
  ASSERT_EQ(CRedactionMemory::LoadResult::kLoaded, pAfter->Load(strPath, kKey, strError))
      << strError;
  // The text names no user on its own. Each replacement comes from the reloaded memory: the host
  // matches although written in capitals, and the home folder is replaced as a path prefix.
  EXPECT_EQ(R"j({"Note":"Checked by )j" + Token("L\xC3\xA9" "a Moreau") + " (" +
                Token("lmoreau") + R"j()","At":")j" + Token("/home/lmoreau") + R"j(/x","On":")j" +
                CRedactor::HostToken(kSalt, "ws-lea") + R"j("})j",
            Apply(pAfter,
                  R"j({"Note":"Checked by L\u00e9a Moreau (lmoreau)","At":"/home/lmoreau/x","On":"WS-LEA"})j"));
}

TEST(RedactionMemoryTest, ABadOrHostileFileIsRefusedAndReplacedByTheNextSave) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string strPath = dir.File(CRedactionMemory::kFileName);
  const std::string strOutside = dir.File("outside.txt");
  ASSERT_TRUE(testsupport::WriteFile(strOutside, "not the service's"));
  // A valid file saved once. Its ciphertext also feeds the truncated case.
  CRedactionMemory good;
  good.NoteUserValue(L"lmoreau");
  std::string strGood;
  {
    std::string strError;
    ASSERT_TRUE(good.Save(dir.File("good"), kKey, strError)) << strError;
    strGood = testsupport::ReadFile(dir.File("good"));
  }
  using R = CRedactionMemory::LoadResult;
  struct Case {
    const char* szName;
    std::function<void()> fnMake;  // puts the entry under the name
    R expected;
  };
  // Anything not a regular file is refused as kNotRegular, so a FIFO with no writer cannot block
  // the load. Readable content that fails to decode, or is over the size limit, is kCorrupt.
  const Case cases[] = {
      {"missing", [] {}, R::kMissing},
      {"a symlink out of the folder", [&] { symlink(strOutside.c_str(), strPath.c_str()); },
       R::kNotRegular},
      {"a FIFO (no writer: an open that waited would hang here)",
       [&] { mkfifo(strPath.c_str(), 0600); }, R::kNotRegular},
      {"a folder", [&] { std::filesystem::create_directory(strPath); }, R::kNotRegular},
      {"another key", [&] {
         CRedactionMemory other;
         other.NoteUserValue(L"x-user");
         std::string strError;
         other.Save(strPath, "ANOTHERKEYOF16BYTES", strError);
       },
       R::kCorrupt},
      {"plain text", [&] { testsupport::WriteFile(strPath, "{\"names\":[]}"); }, R::kCorrupt},
      {"truncated", [&] { testsupport::WriteFile(strPath, strGood.substr(0, strGood.size() / 2)); },
       R::kCorrupt},
      {"a damaged record", [&] {
         // Encrypted correctly, but the second record declares 99 characters after one "x", while
         // the first, 7:lmoreau, matches its length.
         testsupport::WriteFile(
             strPath, CStoreValueCodec(kKey).Encode("logsysd redaction names 1\n0 7:lmoreau\n0 99:x\n"));
       },
       R::kCorrupt},
      {"too large",
       [&] { testsupport::WriteFile(strPath, std::string(CRedactionMemory::kMaxFileBytes + 1, 'A')); },
       R::kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::error_code ec;
    // remove_all also clears the folder left by the folder case; ec absorbs the missing case.
    std::filesystem::remove_all(strPath, ec);
    c.fnMake();
    CRedactionMemory memory;
    std::string strError;
    EXPECT_EQ(c.expected, memory.Load(strPath, kKey, strError)) << strError;
    EXPECT_TRUE(memory.GetNames().empty()) << "a refused file adds no name";
    // Nothing to replace when the name was missing, and a folder stays in place, so both stop
    // after the refusal.
    if (c.expected == R::kMissing || std::filesystem::is_directory(strPath)) continue;
    // The next save replaces the entry itself, never what a link points at.
    ASSERT_TRUE(good.Save(strPath, kKey, strError)) << strError;
    EXPECT_EQ(R::kLoaded, memory.Load(strPath, kKey, strError)) << strError;
    EXPECT_EQ(1u, memory.GetNames().size());
    // The link's target keeps its text: the save replaced the link itself.
    EXPECT_EQ("not the service's", testsupport::ReadFile(strOutside));
  }
  // A temporary file planted as a symlink is not written through either.
  std::filesystem::remove_all(strPath);
  // The temporary name beside the file is planted as a link; the save still succeeds and leaves
  // the outside file unchanged.
  symlink(strOutside.c_str(), (strPath + ".tmp").c_str());
  std::string strError;
  EXPECT_TRUE(good.Save(strPath, kKey, strError)) << strError;
  EXPECT_EQ("not the service's", testsupport::ReadFile(strOutside));
}

TEST(RedactionMemoryTest, TheSaverWritesChangesAtMostOncePerIntervalAndAtTheStop) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string strPath = dir.File(CRedactionMemory::kFileName);
  // Counts names in a fresh load; a refused or missing file yields zero.
  auto load = [&] {
    CRedactionMemory memory;
    std::string strError;
    memory.Load(strPath, kKey, strError);
    return memory.GetNames().size();
  };
  {
    CRedactionMemory memory;
    ASSERT_TRUE(memory.StartSaving(strPath, kKey, nullptr));
    // A second StartSaving on the same memory is refused while one saver runs.
    EXPECT_FALSE(memory.StartSaving(strPath, kKey, nullptr)) << "one saver";
    memory.NoteUserValue(L"first-user");
    // The first change is saved without waiting for an interval.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (load() != 1 && std::chrono::steady_clock::now() < tDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(1u, load());
    memory.NoteUserValue(L"second-user");
    memory.StopSaving();  // saves what changed, at once
    // Checked with no wait: StopSaving returns only after the pending change is written.
    EXPECT_EQ(2u, load());
    memory.NoteUserValue(L"third-user");  // after the stop: not saved
  }
  // The third name, noted after the stop, never reaches the file.
  EXPECT_EQ(2u, load());
}

}  // namespace
