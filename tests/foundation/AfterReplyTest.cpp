// The per-thread scope that holds wake-ups back until a peer has been answered.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/AfterReply.h"

namespace {

// Records each call as its target's letter.
std::string g_strCalls;
// Appends the character the target points at, so g_strCalls spells out which actions ran and in
// what order.
void Record(void* pTarget) { g_strCalls += *static_cast<const char*>(pTarget); }

char g_a = 'a', g_b = 'b', g_c = 'c';

// This is used as a deferred action. When it runs, the scope is already closing, so its own Defer
// is refused and it records at once. That is why the last test sees exactly one "a".
void DeferAgain(void* pTarget) {
  // Runs while the scope closes: refused, so the caller would act at once.
  if (!CAfterReplyScope::Defer(&Record, pTarget)) Record(pTarget);
}

class AfterReplyTest : public ::testing::Test {
 protected:
  // g_strCalls is shared by every test, so each test starts from an empty string.
  void SetUp() override { g_strCalls.clear(); }
};

TEST_F(AfterReplyTest, OutsideAScopeTheCallerActsAtOnce) {
  EXPECT_FALSE(CAfterReplyScope::IsOpen());
  EXPECT_FALSE(CAfterReplyScope::Defer(&Record, &g_a));
  EXPECT_EQ("", g_strCalls) << "a refused entry is never run later";
  { CAfterReplyScope scope; }
  EXPECT_EQ("", g_strCalls);
}

TEST_F(AfterReplyTest, OwedActionsRunOnceEachInOrderWhenTheOutermostScopeEnds) {
  {
    CAfterReplyScope outer;
    EXPECT_TRUE(CAfterReplyScope::Defer(&Record, &g_b));
    {
      CAfterReplyScope inner;
      EXPECT_TRUE(CAfterReplyScope::Defer(&Record, &g_a));
      EXPECT_TRUE(CAfterReplyScope::Defer(&Record, &g_b)) << "owed already: accepted, owed once";
    }
    EXPECT_EQ("", g_strCalls) << "an inner scope leaves its entries to the outer one";
    EXPECT_TRUE(CAfterReplyScope::IsOpen());
  }
  // Order of deferral is kept: b was owed first, then a. The second b was already owed and added
  // nothing.
  EXPECT_EQ("ba", g_strCalls);
  EXPECT_FALSE(CAfterReplyScope::IsOpen());
  { CAfterReplyScope again; }
  EXPECT_EQ("ba", g_strCalls) << "nothing is owed twice across scopes";
}

TEST_F(AfterReplyTest, AFullScopeRefusesAndForgetDropsATargetsEntries) {
  // One slot more than the scope holds, for the entry that must be refused.
  char targets[CAfterReplyScope::kMaxOwed + 1];
  {
    CAfterReplyScope scope;
    for (int i = 0; i < CAfterReplyScope::kMaxOwed; ++i) {
      targets[i] = static_cast<char>('0' + i);
      EXPECT_TRUE(CAfterReplyScope::Defer(&Record, &targets[i]));
    }
    targets[CAfterReplyScope::kMaxOwed] = 'x';
    EXPECT_FALSE(CAfterReplyScope::Defer(&Record, &targets[CAfterReplyScope::kMaxOwed]))
        << "full: the caller must act itself";
    CAfterReplyScope::Forget(&targets[1]);
    CAfterReplyScope::Forget(&targets[5]);
    EXPECT_TRUE(CAfterReplyScope::Defer(&Record, &g_c)) << "room again after a Forget";
  }
  // The expected string implies eight slots, '0' to '7'. Forget removed '1' and '5', the rest ran
  // in order, and 'c' took a freed slot and ran last.
  EXPECT_EQ("023467c", g_strCalls);
}

TEST_F(AfterReplyTest, AnActionDeferringAgainIsRefusedAndTheScopeIsPerThread) {
  {
    CAfterReplyScope scope;
    EXPECT_TRUE(CAfterReplyScope::Defer(&DeferAgain, &g_a));
    bool blnOtherOpen = true, blnOtherDeferred = true;
    // A fresh thread sees no open scope even while this one holds one, so its Defer is refused and
    // nothing of it runs here.
    std::thread other([&] {
      blnOtherOpen = CAfterReplyScope::IsOpen();
      blnOtherDeferred = CAfterReplyScope::Defer(&Record, &g_b);
    });
    other.join();
    EXPECT_FALSE(blnOtherOpen) << "another thread has no scope open";
    EXPECT_FALSE(blnOtherDeferred);
  }
  EXPECT_EQ("a", g_strCalls);
  EXPECT_FALSE(CAfterReplyScope::IsOpen());
}

}  // namespace
