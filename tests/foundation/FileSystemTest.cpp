// Folder listing, path normalisation, existence, folder creation and tree copying, on a
// private temporary folder per test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "foundation/FileSystem.h"
#include "support/FileHelpers.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder. The helpers turn paths relative to it into narrow or
// wide absolute paths, and read, write or retime files there.
class FileSystemTest : public ::testing::Test {
 protected:
  // Stops the test when the temporary folder could not be made, since every helper path would then
  // be meaningless.
  void SetUp() override { ASSERT_TRUE(m_tmp.Ok()); }

  std::string Path(const std::string& strRel) const {
    return (fs::path(m_tmp.Path()) / strRel).string();
  }
  // Wide form of Path, for the functions under test that take WideText.
  WideText WPath(const std::string& strRel) const { return WideText(Path(strRel).c_str()); }
  void Write(const std::string& strRel, const std::string& strBytes) const {
    testsupport::WriteFile(Path(strRel), strBytes);
  }
  std::string Read(const std::string& strRel) const { return testsupport::ReadFile(Path(strRel)); }
  // utime sets both times in whole seconds. The copy tests compare these exact values on the
  // copies.
  void SetTimes(const std::string& strRel, time_t nAccess, time_t nWrite) const {
    struct utimbuf times = {nAccess, nWrite};
    ASSERT_EQ(0, utime(Path(strRel).c_str(), &times));
  }

  testsupport::TempDir m_tmp{"fs_test"};
};

TEST(PathTextTest, NormalizePath) {
  struct Case {
    const wchar_t* szPath;
    const wchar_t* szExpected;
  };
  // Rules traced by the cases: "." steps vanish, and ".." removes the step before it
  // ("/a/./b/../c" gives "/a/c"). Any ".." that would climb above the start empties the whole
  // result. A trailing slash survives, backslashes turn into slashes, and runs of slashes collapse
  // to one.
  const Case cases[] = {
      {L"/a/./b/../c", L"/a/c"},
      {L"/a/../..", L""},
      {L"/..", L""},
      {L"/../a", L""},
      {L"../a", L""},
      {L"/a/..", L"/"},
      {L"/a/b/../", L"/a/"},
      {L"\\a\\b\\", L"/a/b/"},
      {L"//a///b", L"/a/b"},
      {L"/", L"/"},
      {L"", L""},
      {L"a/./b", L"a/b"},
      {L"a/b/..\\c\\", L"a/c/"},
      {L"/a b/c", L"/a b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideText(c.szPath).ToUtf8String());
    EXPECT_EQ(std::wstring(c.szExpected), NormalizePath(WideText(c.szPath)).str());
  }
}

TEST(PathTextTest, ParentFolder) {
  struct Case {
    const wchar_t* szPath;
    const wchar_t* szExpected;
  };
  // The parent keeps its trailing slash, and trailing slashes of the input are ignored ("a/b//"
  // gives "a/"). A bare name or the root alone has no parent and yields an empty string.
  const Case cases[] = {
      {L"/a/b/", L"/a/"},  {L"/a/b", L"/a/"}, {L"/a", L"/"}, {L"a", L""},
      {L"\\a\\b", L"/a/"}, {L"/", L""},       {L"", L""},    {L"a/b//", L"a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideText(c.szPath).ToUtf8String());
    EXPECT_EQ(std::wstring(c.szExpected), ParentFolder(WideText(c.szPath)).str());
  }
}

TEST(PathTextTest, SplitPath) {
  struct Case {
    const char* szName;
    const wchar_t* szPath;
    size_t nCapacity;
    bool blnResult;
    const wchar_t* szFolder;  // "#" = untouched
    const wchar_t* szFile;    // "#" = untouched
  };
  // Capacity counts the terminator. In "exactly fits", "/ab/" and "cdef" each take four characters
  // plus the terminator, five, while "/abcd/" or "bcdef" would need six. On a false result neither
  // buffer is written. A part the path lacks, such as the name after a trailing slash or the
  // folder of a bare name, is left as it was.
  const Case cases[] = {
      {"folder and name", L"/a/b.txt", 1024, true, L"/a/", L"b.txt"},
      {"trailing slash leaves name", L"/a/b/", 1024, true, L"/a/b/", L"#"},
      {"bare name leaves folder", L"b.txt", 1024, true, L"#", L"b.txt"},
      {"backslashes", L"C:\\x\\y", 1024, true, L"C:/x/", L"y"},
      {"empty path", L"", 1024, true, L"#", L"#"},
      {"null path", nullptr, 1024, false, L"#", L"#"},
      {"folder too long", L"/abcd/e", 5, false, L"#", L"#"},
      {"name too long", L"/a/bcdef", 5, false, L"#", L"#"},
      {"exactly fits", L"/ab/cdef", 5, true, L"/ab/", L"cdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Filled with "#" so an unwritten buffer can be told from one set to an empty string.
    wchar_t szFolder[1024] = L"#";
    wchar_t szFile[1024] = L"#";
    EXPECT_EQ(c.blnResult, SplitPath(c.szPath, szFolder, szFile, c.nCapacity));
    EXPECT_STREQ(c.szFolder, szFolder);
    EXPECT_STREQ(c.szFile, szFile);
  }
  wchar_t szFile[1024] = L"#";
  // A null folder buffer is accepted and only the name is written, with the capacity at its
  // default.
  EXPECT_TRUE(SplitPath(L"/a/b", nullptr, szFile));
  EXPECT_STREQ(L"b", szFile);
}

// Every missing level is created. An existing path counts as success, and a trailing slash or
// backslash separators are accepted.
TEST_F(FileSystemTest, MakeDirectoriesCreatesMissingParents) {
  const WideText strDeep = WPath("x/y/z");
  ASSERT_FALSE(fs::exists(Path("x")));
  EXPECT_TRUE(MakeDirectories(strDeep));
  EXPECT_TRUE(fs::is_directory(Path("x/y/z")));
  EXPECT_TRUE(MakeDirectories(strDeep));  // again: nothing to do
  EXPECT_TRUE(MakeDirectories(WPath("x/y/w/")));
  EXPECT_TRUE(fs::is_directory(Path("x/y/w")));
  WideText strBack = WPath("b1/b2");
  strBack.ReplaceChar(L'/', L'\\');
  EXPECT_TRUE(MakeDirectories(strBack));
  EXPECT_TRUE(fs::is_directory(Path("b1/b2")));
}

TEST_F(FileSystemTest, MakeDirectoriesFailures) {
  Write("file", "x");
  struct Case {
    const char* szName;
    WideText strPath;
  };
  // An empty path, a path naming a file, a path below a file and a name without any slash all
  // fail.
  const Case cases[] = {
      {"empty", WideText()},
      {"names a file", WPath("file")},
      {"below a file", WPath("file/sub/deeper")},
      {"no slash at all", WideText(L"relative_without_slash_fs_test")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_FALSE(MakeDirectories(c.strPath));
  }
  // The slashless relative name must not have been created in the working folder either.
  EXPECT_FALSE(fs::exists("relative_without_slash_fs_test"));
}

// EnsureDirectory succeeds whenever something already stands at the path. The regular file is left
// as it is, not replaced by a folder.
TEST_F(FileSystemTest, EnsureDirectoryCreatesBesideOtherEntries) {
  Write("other.txt", "x");
  ASSERT_TRUE(MakeDirectories(WPath("sibling")));
  EXPECT_TRUE(EnsureDirectory(WPath("fresh")));
  EXPECT_TRUE(fs::is_directory(Path("fresh")));
  EXPECT_TRUE(EnsureDirectory(WPath("fresh")));
  EXPECT_TRUE(EnsureDirectory(WPath("other.txt")));  // exists, nothing created
  EXPECT_TRUE(fs::is_regular_file(Path("other.txt")));
}

TEST_F(FileSystemTest, PathExists) {
  Write("f.txt", "x");
  ASSERT_TRUE(MakeDirectories(WPath("d")));
  ASSERT_EQ(0, symlink(Path("nowhere").c_str(), Path("d/dangling").c_str()));
  Write("d/\xe6\x97\xa5\xe5\xbf\x97.txt", "log");
  WideText strBack = WPath("d/../f.txt");
  strBack.ReplaceChar(L'/', L'\\');
  struct Case {
    const char* szName;
    WideText strPath;
    bool blnExists;
  };
  // PathExists trims blanks, tabs, carriage returns and line feeds on both sides, and counts a
  // bare "." as present. It accepts backslashes and ".." steps, and finds a link even when it
  // points nowhere. White space alone, or a ".." that climbs above the root, counts as missing.
  const Case cases[] = {
      {"file", WPath("f.txt"), true},
      {"folder", WPath("d"), true},
      {"trailing blank", WPath("f.txt") + WideText(L" "), true},
      {"trailing tab", WPath("f.txt") + WideText(L"\t"), true},
      {"surrounding white space", WideText(L" \r\n") + WPath("d") + WideText(L"\r\n"), true},
      {"dot", WideText(L"."), true},
      {"dot with blanks", WideText(L" . "), true},
      {"backslashes and dot-dot", strBack, true},
      {"dangling link found by listing", WPath("d/dangling"), true},
      {"non-ascii name", WPath("d/\xe6\x97\xa5\xe5\xbf\x97.txt"), true},
      {"missing", WPath("missing"), false},
      {"missing below dangling link", WPath("d/dangling/x"), false},
      {"missing below file", WPath("f.txt/x"), false},
      {"empty", WideText(), false},
      {"blanks only", WideText(L" \t "), false},
      {"above the root", WideText(L"/a/../.."), false},
      {"relative missing", WideText(L"no_such_fs_test_entry"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.blnExists, PathExists(c.strPath));
  }
}

// The quick check takes the path as it stands: unlike PathExists it trims nothing and a
// dangling link (a database name pointing nowhere) is not there.
TEST_F(FileSystemTest, StatFindsThePathAsItStands) {
  Write("f.txt", "x");
  ASSERT_TRUE(MakeDirectories(WPath("d")));
  ASSERT_EQ(0, symlink(Path("nowhere").c_str(), Path("d/dangling").c_str()));
  ASSERT_EQ(0, symlink(Path("f.txt").c_str(), Path("d/link").c_str()));
  struct Case {
    const char* szName;
    std::string strPath;
    bool blnFound;
  };
  // StatFinds follows links: a link to the file is found, a dangling one is not. A trailing blank
  // stays part of the name, so that case misses.
  const Case cases[] = {
      {"file", Path("f.txt"), true},
      {"folder", Path("d"), true},
      {"link to a file", Path("d/link"), true},
      {"dangling link", Path("d/dangling"), false},
      {"trailing blank", Path("f.txt") + " ", false},
      {"missing", Path("missing"), false},
      {"below a file", Path("f.txt") + "/x", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.blnFound, StatFinds(c.strPath));
  }
}

TEST_F(FileSystemTest, IsDirectory) {
  Write("f", "x");
  ASSERT_TRUE(MakeDirectories(WPath("d")));
  struct Case {
    const char* szName;
    WideText strPath;
    int nFlags;
    bool blnResult;
  };
  // Flag 0 asks only whether the path is a folder, 1 also asks for write access and 2 for read
  // access, as the mode-0500 check below shows. A file fails under every flag.
  const Case cases[] = {
      {"folder", WPath("d"), 0, true},          {"folder writable", WPath("d"), 1, true},
      {"folder readable", WPath("d"), 2, true}, {"file", WPath("f"), 0, false},
      {"file readable", WPath("f"), 2, false},  {"missing", WPath("m"), 0, false},
      {"empty", WideText(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.blnResult, IsDirectory(c.strPath, c.nFlags));
  }
  if (geteuid() != 0) {  // the super-user passes every access test
    // Read and search but no write: flag 1 must now fail while flag 2 still passes.
    ASSERT_EQ(0, chmod(Path("d").c_str(), 0500));
    EXPECT_FALSE(IsDirectory(WPath("d"), 1));
    EXPECT_TRUE(IsDirectory(WPath("d"), 2));
    chmod(Path("d").c_str(), 0700);
  }
}

// Collects a whole listing by name.
std::map<std::string, FindEntry> ListAll(const std::string& strFolder) {
  // Keyed by name, so the order in which the listing returns entries does not matter to the tests.
  std::map<std::string, FindEntry> mapEntries;
  FindEntry entry;
  // FindFirstEntry already fills the record with the first entry, so the loop stores before it
  // asks for the next. The scoped handle closes the listing on every return.
  ScopedFindHandle hFind(FindFirstEntry(strFolder.c_str(), &entry));
  if (!hFind.valid()) return mapEntries;
  do {
    mapEntries[entry.szName] = entry;
  } while (FindNextEntry(hFind.get(), &entry) == 0);
  return mapEntries;
}

TEST_F(FileSystemTest, FindListsEveryEntryWithItsRecord) {
  Write("file.bin", std::string(1500, 'a'));
  SetTimes("file.bin", 1000000000, 1200000000);
  ASSERT_TRUE(MakeDirectories(WPath("sub")));
  ASSERT_EQ(0, symlink("file.bin", Path("link").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(Path("file.bin").c_str(), &st));

  const std::map<std::string, FindEntry> mapEntries = ListAll(m_tmp.Path());
  // Five entries: ".", "..", "sub", "file.bin" and "link". The dot entries are listed like any
  // other.
  ASSERT_EQ(5u, mapEntries.size());
  struct Case {
    const char* szName;
    uint32_t nAttributes;
    int64_t nSize;
  };
  // A size of -1 means the size is not checked, here for the folders.
  const Case cases[] = {
      {".", kFindAttrFolder, -1}, {"..", kFindAttrFolder, -1},   {"sub", kFindAttrFolder, -1},
      {"file.bin", 0, 1500},      {"link", kFindAttrLink, 1500},  // stat follows the link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    auto it = mapEntries.find(c.szName);
    ASSERT_NE(mapEntries.end(), it);
    EXPECT_EQ(c.nAttributes, it->second.nAttributes);
    if (c.nSize >= 0) {
      EXPECT_EQ(c.nSize, it->second.nSize);
    }
    // Every record carries the folder that was listed, exactly as it was passed in.
    EXPECT_STREQ(m_tmp.Path().c_str(), it->second.szFolder);
    EXPECT_NE(0, it->second.nWriteTime);
  }
  const FindEntry& file = mapEntries.at("file.bin");
  // The times set above come back unchanged: write 1200000000 and access 1000000000. Change time
  // and inode are compared with stat's own values.
  EXPECT_EQ(1200000000, file.nWriteTime);
  EXPECT_EQ(1000000000, file.nAccessTime);
  EXPECT_EQ(static_cast<int64_t>(st.st_ctime), file.nChangeTime);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), file.nInode);
}

TEST_F(FileSystemTest, FindBadInput) {
  Write("f", "x");
  FindEntry entry;
  struct Case {
    const char* szName;
    const char* szFolder;
    FindEntry* pEntry;
  };
  const std::string strMissing = Path("missing");
  const std::string strFile = Path("f");
  const std::string strFolder = m_tmp.Path();
  // Null or empty paths, a missing folder, a regular file and a null record each give the invalid
  // handle.
  const Case cases[] = {
      {"null path", nullptr, &entry},
      {"empty path", "", &entry},
      {"missing folder", strMissing.c_str(), &entry},
      {"a file", strFile.c_str(), &entry},
      {"null record", strFolder.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(kInvalidFindHandle, FindFirstEntry(c.szFolder, c.pEntry));
  }
  EXPECT_EQ(-1, FindNextEntry(kInvalidFindHandle, &entry));
  // A number never returned as a handle is rejected like the invalid one.
  EXPECT_EQ(-1, FindNextEntry(987654321, &entry));
  FindClose(kInvalidFindHandle);  // ignored
  FindClose(987654321);           // ignored

  const FindHandle hFind = FindFirstEntry(strFolder.c_str(), &entry);
  ASSERT_NE(kInvalidFindHandle, hFind);
  // A valid handle still fails when given a null record.
  EXPECT_EQ(-1, FindNextEntry(hFind, nullptr));
  FindClose(hFind);
  EXPECT_EQ(-1, FindNextEntry(hFind, &entry));  // a closed handle stays invalid
  EXPECT_EQ('\0', entry.szName[0]);             // the record was cleared
}

TEST_F(FileSystemTest, FindRunsOutWithClearedRecord) {
  const std::string strFolder = m_tmp.Path();
  FindEntry entry;
  ScopedFindHandle hFind(FindFirstEntry(strFolder.c_str(), &entry));
  ASSERT_TRUE(hFind.valid());
  // Starts at one because FindFirstEntry already delivered the first entry.
  int nCount = 1;
  while (FindNextEntry(hFind.get(), &entry) == 0) ++nCount;
  EXPECT_EQ(2, nCount);  // "." and ".." of the empty folder
  // After the last entry the record is emptied, so a stale name cannot pass for one more entry.
  // Later calls keep returning -1.
  EXPECT_EQ('\0', entry.szName[0]);
  EXPECT_EQ('\0', entry.szFolder[0]);
  EXPECT_EQ(-1, FindNextEntry(hFind.get(), &entry));
}

TEST_F(FileSystemTest, FindOverLongFolderListsWithoutFolderOrTimes) {
  Write("file.bin", std::string(10, 'a'));
  // Each "/." names the same folder again while the path grows past 1100 characters.
  std::string strLong = m_tmp.Path();
  while (strLong.size() < 1100) strLong += "/.";
  const std::map<std::string, FindEntry> mapEntries = ListAll(strLong);
  auto it = mapEntries.find("file.bin");
  ASSERT_NE(mapEntries.end(), it);
  // Beyond the limit the listing still names each entry and its inode. The folder field stays
  // empty, and size and times are left at zero.
  EXPECT_EQ('\0', it->second.szFolder[0]);
  EXPECT_EQ(0, it->second.nSize);
  EXPECT_EQ(0, it->second.nWriteTime);
  EXPECT_EQ(0, it->second.nAccessTime);
  EXPECT_EQ(0, it->second.nChangeTime);
  EXPECT_NE(0u, it->second.nInode);
  // Just below the limit the record is complete.
  std::string strShort = m_tmp.Path();
  while (strShort.size() + 2 < 1024) strShort += "/.";
  ASSERT_LT(strShort.size(), 1024u);
  const std::map<std::string, FindEntry> mapShort = ListAll(strShort);
  ASSERT_EQ(1u, mapShort.count("file.bin"));
  // Below the limit the folder is stored whole and the size, 10, is filled in.
  EXPECT_STREQ(strShort.c_str(), mapShort.at("file.bin").szFolder);
  EXPECT_EQ(10, mapShort.at("file.bin").nSize);
}

TEST_F(FileSystemTest, CopyDirectoryCopiesTreeLinksAndTimes) {
  ASSERT_TRUE(MakeDirectories(WPath("src/inner/deeper")));
  Write("src/a.txt", "alpha");
  // A NUL byte amid the data checks that contents are copied as bytes, not as text.
  Write("src/inner/b.bin", std::string(3000, '\x7f') + std::string(1, '\0') + "end");
  Write("src/inner/deeper/c", "");
  SetTimes("src/a.txt", 1100000000, 1300000000);
  // A link and a FIFO beside the nested folders show how each kind of entry is treated.
  ASSERT_EQ(0, symlink("a.txt", Path("src/link").c_str()));
  ASSERT_EQ(0, mkfifo(Path("src/pipe").c_str(), 0600));

  // The destination's parent "dst" does not exist yet, so the copy also creates missing levels.
  ASSERT_TRUE(CopyDirectory(WPath("src"), WPath("dst/copy")));
  // The link's copy reads a.txt too, so only the modification time is certain here.
  struct stat st;
  ASSERT_EQ(0, stat(Path("dst/copy/a.txt").c_str(), &st));
  EXPECT_EQ(1300000000, st.st_mtime);
  struct Case {
    const char* szRel;
  };
  const Case cases[] = {{"a.txt"}, {"inner/b.bin"}, {"inner/deeper/c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szRel);
    EXPECT_TRUE(fs::is_regular_file(Path(std::string("dst/copy/") + c.szRel)));
    EXPECT_EQ(Read(std::string("src/") + c.szRel), Read(std::string("dst/copy/") + c.szRel));
  }
  // The link is copied as a regular file holding its target's contents, not as a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("dst/copy/link"))));
  EXPECT_EQ("alpha", Read("dst/copy/link"));
  // The FIFO is skipped and leaves no entry of any kind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("dst/copy/pipe"))));
}

TEST_F(FileSystemTest, CopyDirectoryRefusals) {
  ASSERT_TRUE(MakeDirectories(WPath("src/sub")));
  Write("src/a.txt", "alpha");
  Write("file", "x");
  ASSERT_EQ(0, symlink(Path("src").c_str(), Path("alias").c_str()));
  struct Case {
    const char* szName;
    WideText strFrom;
    WideText strTo;
    bool blnResult;
    const char* szMustNotExist;
  };
  // A destination inside the source is refused however it is spelled: directly, through the alias
  // link, or with a ".." step. It leaves nothing behind. Copying onto the source itself, even
  // through the link, returns true.
  const Case cases[] = {
      {"into own subfolder", WPath("src"), WPath("src/sub/copy"), false, "src/sub/copy"},
      {"into own new subfolder", WPath("src"), WPath("src/new"), false, "src/new"},
      {"inside through a link", WPath("src"), WPath("alias/viaalias"), false, "src/viaalias"},
      {"inside spelled with dot-dot", WPath("src"), WPath("src/sub/../x"), false, "src/x"},
      {"onto itself", WPath("src"), WPath("src"), true, nullptr},
      {"onto itself through a link", WPath("src"), WPath("alias"), true, nullptr},
      {"source is a file", WPath("file"), WPath("out1"), false, "out1"},
      {"source missing", WPath("missing"), WPath("out2"), false, "out2"},
      {"empty source", WideText(), WPath("out3"), false, "out3"},
      {"empty destination", WPath("src"), WideText(), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.blnResult, CopyDirectory(c.strFrom, c.strTo));
    if (c.szMustNotExist) {
      EXPECT_FALSE(fs::exists(Path(c.szMustNotExist)));
    }
  }
  // Neither the refused copies nor the copies onto itself changed the source's file.
  EXPECT_EQ("alpha", Read("src/a.txt"));
  // Only a.txt and sub: no refused copy left anything inside the source.
  EXPECT_EQ(2, std::distance(fs::directory_iterator(Path("src")), fs::directory_iterator()));
}

TEST_F(FileSystemTest, CopyFile) {
  std::string strBig;
  // 5000 bytes of a repeating pattern, each i times 7 cut to a char, so a copy that drops or
  // reorders bytes shows.
  for (int i = 0; i < 5000; ++i) strBig += static_cast<char>(i * 7);
  Write("big", strBig);
  Write("block", std::string(2048, 'b'));  // an exact multiple of the block
  Write("empty", "");
  SetTimes("big", 1150000000, 1250000000);
  ASSERT_EQ(0, mkfifo(Path("pipe").c_str(), 0600));

  struct Case {
    const char* szFrom;
    const char* szTo;
  };
  // The first destination's parents out/nested do not exist, so CopyFile has to create them. The
  // empty source checks a zero-length copy.
  const Case good[] = {{"big", "out/nested/big"}, {"block", "block.copy"}, {"empty", "e2"}};
  for (const Case& c : good) {
    SCOPED_TRACE(c.szFrom);
    EXPECT_TRUE(CopyFile(WPath(c.szFrom), WPath(c.szTo)));
    if (std::string(c.szFrom) == "big") {  // times before any read of the copy moves them
      struct stat st;
      ASSERT_EQ(0, stat(Path(c.szTo).c_str(), &st));
      // Modification and access times both carry over from the source.
      EXPECT_EQ(1250000000, st.st_mtime);
      EXPECT_EQ(1150000000, st.st_atime);
    }
    EXPECT_EQ(Read(c.szFrom), Read(c.szTo));
  }

  const Case bad[] = {
      {"big", "big"},        // onto itself: would truncate
      {"big", "."},          // the folder holding it
      {"missing", "m2"},     // nothing to copy
      {"pipe", "p2"},        // not a regular file: opening it would block
      {"big", "big/under"},  // the destination's parent is a file
      {"big", "pipe"},       // a FIFO as the destination: never waited on for a reader
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(std::string(c.szFrom) + " -> " + c.szTo);
    EXPECT_FALSE(CopyFile(WPath(c.szFrom), WPath(c.szTo)));
  }
  // The refused copy onto itself left the source whole.
  EXPECT_EQ(strBig, Read("big"));
  EXPECT_FALSE(CopyFile(WideText(), WPath("x")));
  EXPECT_FALSE(CopyFile(WPath("big"), WideText()));
  // A missing source creates no destination.
  EXPECT_FALSE(fs::exists(Path("m2")));

  // A folder is handed to the tree copy.
  ASSERT_TRUE(MakeDirectories(WPath("tree/t")));
  Write("tree/t/x", "x");
  // A folder as source is handed to the tree copy, so its nested file arrives too.
  EXPECT_TRUE(CopyFile(WPath("tree"), WPath("tree2")));
  EXPECT_EQ("x", Read("tree2/t/x"));
}

}  // namespace
