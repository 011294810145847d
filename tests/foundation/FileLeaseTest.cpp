// The lease registry: nested leases of one path, spellings of the same path, and leases
// taken and dropped from several threads.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "foundation/FileLease.h"

namespace {

// Leases of one path nest. The path stays leased until the last live lease on it ends, and a lease
// on one path says nothing of another.
TEST(FileLeaseTest, PathIsLeasedUntilItsLastLeaseEnds) {
  const WideText strPath(L"/data/Logs/LogsBakdb1.db");
  EXPECT_FALSE(CFileLease::IsLeased(strPath));
  {
    CFileLease outer(strPath);
    EXPECT_TRUE(CFileLease::IsLeased(strPath));
    {
      CFileLease inner(strPath);
      EXPECT_TRUE(CFileLease::IsLeased(strPath));
    }
    EXPECT_TRUE(CFileLease::IsLeased(strPath)) << "the outer lease still holds it";
    EXPECT_FALSE(CFileLease::IsLeased(L"/data/Logs/LogsBakdb2.db"));
  }
  EXPECT_FALSE(CFileLease::IsLeased(strPath));
}

TEST(FileLeaseTest, SpellingsOfOnePathMatch) {
  // The doubled slash collapses and the backslash becomes a slash. So this lease matches the plain
  // spelling, and GetPath reports the normalised narrow form.
  CFileLease lease(L"/data//Logs\\LogsBakdb1.db");
  EXPECT_TRUE(CFileLease::IsLeased(L"/data/Logs/LogsBakdb1.db"));
  EXPECT_EQ("/data/Logs/LogsBakdb1.db", lease.GetPath());

  // An empty path is never reported as leased, even while a lease constructed on it is alive.
  CFileLease empty(L"");
  EXPECT_FALSE(CFileLease::IsLeased(L""));
}

TEST(FileLeaseTest, ConcurrentLeasesBalance) {
  const WideText strPath(L"/data/Logs/shared.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each take and drop 1000 leases. Every held lease must be visible, and after all
    // joins the path must be free again.
    threads.emplace_back([&strPath] {
      for (int i = 0; i < 1000; ++i) {
        CFileLease lease(strPath);
        if (!CFileLease::IsLeased(strPath)) ADD_FAILURE() << "a held lease was not seen";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(CFileLease::IsLeased(strPath));
}

}  // namespace
