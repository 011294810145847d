// gzipFile: archives read back with zlib and with gunzip; every failure code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <random>

#include "foundation/FileHandles.h"
#include "qisvr/KxQiSvr.h"
#include "qisvr/TestSupport.h"

using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

struct GzClose {
  void operator()(gzFile_s* p) const { gzclose(p); }
};

// The whole decompressed content, or "<unreadable>" when zlib reports an error.
std::string Gunzip(const std::string& strPath) {
  std::unique_ptr<gzFile_s, GzClose> file(gzopen(strPath.c_str(), "rb"));
  if (!file) return "<unreadable>";
  std::string strOut;
  char buffer[8192];
  int n = 0;
  while ((n = gzread(file.get(), buffer, sizeof(buffer))) > 0) strOut.append(buffer, n);
  if (n < 0) return "<unreadable>";
  return strOut;
}

std::string RandomBytes(size_t n) {
  std::mt19937 rng(12345);
  std::string str(n, '\0');
  for (char& ch : str) ch = static_cast<char>(rng());
  return str;
}

TEST(GzipFileTest, ArchivesReadBackUnchanged) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  struct Case {
    const char* szName;
    std::string strContent;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly one chunk", std::string(4096, 'a')},
      {"chunk and a byte", std::string(4097, 'b')},
      {"random, many chunks", RandomBytes(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string strSource = dir.File("source.db");
    const std::string strDest = dir.File("source.db.zip");
    ASSERT_TRUE(WriteFile(strSource, c.strContent));
    ASSERT_EQ(0, gzipFile(strSource, strDest));
    const std::string strArchive = ReadFile(strDest);
    ASSERT_GE(strArchive.size(), 18u);  // gzip header and trailer at least
    EXPECT_EQ('\x1f', strArchive[0]);
    EXPECT_EQ('\x8b', strArchive[1]);
    EXPECT_EQ(c.strContent, Gunzip(strDest));
    std::string strByTool;
    EXPECT_EQ(0, RunCommand("gunzip -c < " + strDest, &strByTool));
    EXPECT_EQ(c.strContent, strByTool);
  }
}

TEST(GzipFileTest, OverwritesAnExistingDestination) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(WriteFile(dir.File("src"), "new content"));
  ASSERT_TRUE(WriteFile(dir.File("dst.zip"), std::string(10000, 'o')));
  ASSERT_EQ(0, gzipFile(dir.File("src"), dir.File("dst.zip")));
  EXPECT_EQ("new content", Gunzip(dir.File("dst.zip")));
}

TEST(GzipFileTest, FailuresHaveTheirCodes) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(WriteFile(dir.File("present"), "content"));
  ASSERT_EQ(0, mkdir(dir.File("folder").c_str(), 0700));
  struct Case {
    const char* szName;
    std::string strSource, strDest;
    int nExpected;
  };
  const Case cases[] = {
      {"missing source", dir.File("absent"), dir.File("out1.zip"), 1},
      {"missing source and destination folder", dir.File("absent"), dir.File("no/out.zip"), 1},
      {"destination folder missing", dir.File("present"), dir.File("no/such/folder/out.zip"), 2},
      {"destination is a folder", dir.File("present"), dir.File("folder"), 2},
      // A folder opens for reading but cannot be read: not a complete archive.
      {"source unreadable", dir.File("folder"), dir.File("out2.zip"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.nExpected, gzipFile(c.strSource, c.strDest));
  }
  EXPECT_NE(0, access(dir.File("out1.zip").c_str(), F_OK));  // nothing made for a missing source
}

TEST(GzipFileTest, FullDiskIsAShortWrite) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(WriteFile(dir.File("src"), RandomBytes(300000)));
  EXPECT_EQ(3, gzipFile(dir.File("src"), "/dev/full"));
  ASSERT_TRUE(WriteFile(dir.File("small"), "tiny"));
  // Small enough to stay in zlib's buffer: only closing the archive reveals the failure.
  EXPECT_EQ(3, gzipFile(dir.File("small"), "/dev/full"));
  // A device named as the destination is written, never removed nor changed.
  struct stat st {};
  ASSERT_EQ(0, stat("/dev/full", &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(0666u, st.st_mode & 07777);
}

// A source a peer names is packed only when it is a regular file within the bound; the
// check never opens anything that could block.
TEST(GzipFileTest, BoundedPacksOnlyRegularFilesWithinTheBound) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(WriteFile(dir.File("at"), std::string(1000, 'a')));
  ASSERT_TRUE(WriteFile(dir.File("over"), std::string(1001, 'o')));
  ASSERT_EQ(0, symlink(dir.File("at").c_str(), dir.File("link").c_str()));
  ASSERT_EQ(0, symlink("/dev/zero", dir.File("zero").c_str()));
  ASSERT_EQ(0, mkfifo(dir.File("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(dir.File("folder").c_str(), 0700));
  struct Case {
    const char* szSource;
    int nExpected;
  };
  const Case cases[] = {
      {"at", 0},     {"link", 0},   {"over", 4}, {"zero", 4},
      {"fifo", 4},   {"folder", 4}, {"missing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szSource);
    const std::string strDest = dir.File(std::string(c.szSource) + ".zip");
    EXPECT_EQ(c.nExpected, gzipFileBounded(dir.File(c.szSource), strDest, 1000));
    struct stat st {};
    EXPECT_EQ(c.nExpected == 0, stat(strDest.c_str(), &st) == 0);
  }
  // The destination itself as the source: refused before anything is truncated.
  ASSERT_TRUE(WriteFile(dir.File("self.zip"), "keep me"));
  EXPECT_EQ(4, gzipFileBounded(dir.File("self.zip"), dir.File("self.zip"), 1000));
  EXPECT_EQ("keep me", ReadFile(dir.File("self.zip")));
  // Unbounded, a type that cannot be read is "cannot be opened or read".
  EXPECT_EQ(1, gzipFile(dir.File("fifo"), dir.File("fifo2.zip")));
  EXPECT_EQ(1, gzipFile("/dev/zero", dir.File("zero2.zip")));
}

// Entries planted under the archive's name: a FIFO (with or without a reader) is never
// waited on and a link is never followed; each is "cannot be written" and the file the
// link names keeps its content.
TEST(GzipFileTest, HostileDestinationIsNeitherFollowedNorWaitedOn) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(WriteFile(dir.File("src"), std::string(100, 's')));
  ASSERT_TRUE(WriteFile(dir.File("outside"), "outside"));
  ASSERT_EQ(0, mkfifo(dir.File("fifo.zip").c_str(), 0600));
  ASSERT_EQ(0, mkfifo(dir.File("read.zip").c_str(), 0600));
  ASSERT_EQ(0, symlink(dir.File("outside").c_str(), dir.File("link.zip").c_str()));
  // A reader holds read.zip open: a blocking open would succeed and the copy would fill it.
  UniqueFd reader(open(dir.File("read.zip").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(reader.Get(), 0);
  for (const char* szDest : {"fifo.zip", "read.zip", "link.zip"}) {
    SCOPED_TRACE(szDest);
    EXPECT_EQ(2, gzipFile(dir.File("src"), dir.File(szDest)));
    struct stat st {};
    ASSERT_EQ(0, lstat(dir.File(szDest).c_str(), &st));
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "the planted entry stays what it was";
  }
  EXPECT_EQ("outside", ReadFile(dir.File("outside")));
  char c = 0;
  EXPECT_EQ(0, read(reader.Get(), &c, 1)) << "something was written into the FIFO";
}

}  // namespace
