// The rows held while the live file cannot be written: order, the byte bound and what it
// drops, rows put back ahead of the held ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/HeldRows.h"

namespace {

const char kA[] = "A";
const char kB[] = "B";

PendingRow Row(const char* szSql, const std::string& strValue) {
  return PendingRow{szSql, 1, 47, 0, strValue, 0};
}

std::vector<std::string> Values(std::vector<PendingRow> vecRows) {
  std::vector<std::string> vec;
  for (const PendingRow& row : vecRows) vec.push_back(row.strValue);
  return vec;
}

}  // namespace

TEST(HeldRowsTest, TheOldestGoBeyondTheBoundNeverTheLastOne) {
  struct Case {
    const char* szName;
    size_t nMaxBytes;
    std::vector<std::string> vecPushed;  // in order, each with PushBack
    std::vector<std::string> vecKept;
    uint64_t nDropped;
  };
  const Case cases[] = {
      {"within the bound", 6, {"aa", "bb", "cc"}, {"aa", "bb", "cc"}, 0},
      {"one over drops the oldest", 5, {"aa", "bb", "cc"}, {"bb", "cc"}, 1},
      {"a row bigger than the bound is still kept alone", 3, {"aa", "bbbbbb"}, {"bbbbbb"}, 1},
      {"empty values cost nothing", 0, {"", "", ""}, {"", "", ""}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CHeldRows held(c.nMaxBytes);
    uint64_t nDropped = 0;
    for (const std::string& s : c.vecPushed) nDropped += held.PushBack(Row(kA, s));
    EXPECT_EQ(c.nDropped, nDropped);
    EXPECT_EQ(c.nDropped, held.GetDroppedTotal());
    EXPECT_EQ(c.vecKept.size(), held.GetCount());
    EXPECT_EQ(c.vecKept, Values(held.TakeFront(held.GetCount())));
    EXPECT_TRUE(held.IsEmpty());
  }
}

TEST(HeldRowsTest, RowsPutBackGoFirstInTheirOrderAndTheBoundHoldsAfterwards) {
  CHeldRows held(8);
  held.PushBack(Row(kA, "n1"));
  held.PushBack(Row(kA, "n2"));
  // Committed into a file that went away, before n1 and n2: ahead of them, in order.
  EXPECT_EQ(0u, held.PushFront({Row(kA, "l1"), Row(kA, "l2")}));
  EXPECT_EQ(4u, held.GetCount());
  // A run start the rows need goes first even past the bound, and drops nothing.
  held.PutFirst(Row(kB, "rs"));
  EXPECT_TRUE(held.HoldsStatement(kB));
  EXPECT_FALSE(held.HoldsStatement("B"));  // the same text elsewhere is another statement
  EXPECT_EQ(0u, held.GetDroppedTotal());
  EXPECT_EQ((std::vector<std::string>{"rs", "l1"}), Values(held.TakeFront(2)));
  // 6 bytes left: the next row reaches the bound, the one after passes it and the oldest
  // (l2) goes.
  EXPECT_EQ(0u, held.PushBack(Row(kA, "n3")));
  EXPECT_EQ(1u, held.PushBack(Row(kA, "n4")));
  EXPECT_EQ((std::vector<std::string>{"n1", "n2", "n3", "n4"}), Values(held.TakeFront(5)));
  EXPECT_EQ(1u, held.GetDroppedTotal());
  // Bytes are counted again from nothing once empty.
  EXPECT_EQ(0u, held.PushBack(Row(kA, "12345678")));
}
