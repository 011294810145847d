// Run-time bookkeeping: the upload decision and the stored times, with a fixed clock.
#include "service/SysRunMgr.h"

#include <gtest/gtest.h>

#include "service/TestSupport.h"

namespace {

// Fixed clock handed to CSysRunMgr; every stored time in the cases is measured against it.
constexpr int64_t kNow = 1710000000;

TEST(SysRunMgrTest, UploadIsDueOnlyAfterTheInterval) {
  struct Case {
    const char* szName;
    const char* szLastUpload;  // null: missing
    const char* szLastStart;   // null: missing
    int32_t nInterval;         // -1: default
    bool blnDue;
    const char* szUploadAfter;  // "LastUploadTime" afterwards
    const char* szStartAfter;   // "LastStartTime" afterwards
  };
  // By these cases the default interval is 604800 s: 1710000000 - 1709395200 = 604800 is not due,
  // 604801 is. A missing upload time takes the last start time; with both missing nothing is due
  // and both are set to the clock. An empty expected text means the setting stays absent.
  const Case cases[] = {
      {"first start", nullptr, nullptr, -1, false, "1710000000", "1710000000"},
      {"upload missing takes last start", nullptr, "1709000000", -1, true, "1709000000",
       "1709000000"},
      {"eight days ago", "1709308800", "1709999000", -1, true, "1709308800", "1709999000"},
      {"exactly the interval is not due", "1709395200", nullptr, -1, false, "1709395200", ""},
      {"one second more is due", "1709395199", nullptr, -1, true, "1709395199", ""},
      {"interval 0 and a second", "1709999999", nullptr, 0, true, "1709999999", ""},
      {"interval 0 and no time", "1710000000", nullptr, 0, false, "1710000000", ""},
      {"not a number reads 0", "abc", nullptr, -1, true, "abc", ""},
      {"future time", "1710600000", nullptr, 0, false, "1710600000", ""},
      {"digits then text", "1709999990xyz", nullptr, 5, true, "1709999990xyz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    FakeCoreApplication core;
    if (c.szLastUpload) core.SetSetting("LastUploadTime", c.szLastUpload);
    if (c.szLastStart) core.SetSetting("LastStartTime", c.szLastStart);
    CSysRunMgr runMgr(&core, NoServiceContext(), [] { return kNow; });
    // The interval is in seconds: with 5, the digits of 1709999990xyz give a time 10 s back, which
    // is due, while with 0 a time 0 s back is not, and a future time never is.
    if (c.nInterval >= 0) runMgr.SetInterval(c.nInterval);
    EXPECT_EQ(c.blnDue, runMgr.IsNeedUpload());
    EXPECT_EQ(c.szUploadAfter, core.Setting("LastUploadTime"));
    EXPECT_EQ(c.szStartAfter, core.Setting("LastStartTime"));
  }
}

TEST(SysRunMgrTest, EndOfRunStoresThisRunsStartAndTheEndTime) {
  FakeCoreApplication core;
  int64_t nNow = kNow;
  // The lambda reads nNow by reference, so changing nNow moves the clock; the start time is taken
  // once, at construction.
  CSysRunMgr runMgr(&core, NoServiceContext(), [&] { return nNow; });
  EXPECT_EQ(kNow, runMgr.GetStartTime());
  nNow = kNow + 3600;
  // SaveStartTime writes the start taken at construction, 1710000000, not the moved clock;
  // SaveEndTime writes the clock, 1710003600.
  runMgr.SaveStartTime();
  runMgr.SaveEndTime();
  EXPECT_EQ("1710000000", core.Setting("LastStartTime"));
  EXPECT_EQ("1710003600", core.Setting("LastEndTime"));
  nNow = kNow + 7200;
  runMgr.SaveUploadTime();
  EXPECT_EQ("1710007200", core.Setting("LastUploadTime"));
  EXPECT_EQ(kNow + 7200, runMgr.GetLastUploadTime());
}

TEST(SysRunMgrTest, StoredTimesReadLikeBaseTenIntegers) {
  struct Case {
    const wchar_t* szText;
    int64_t nValue;
  };
  // Leading spaces and a sign are read, and reading stops at the first non-digit, so 1e3 gives 1;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, and it must come back
  // unchanged.
  const Case cases[] = {{L"42", 42},     {L"  42x", 42}, {L"-5", -5},  {L"+7", 7},
                        {L"", 0},        {L"x1", 0},     {L"1e3", 1},
                        {L"9007199254740993", 9007199254740993LL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(WideText(c.szText).ToUtf8String());
    EXPECT_EQ(c.nValue, CSysRunMgr::ParseTime(c.szText));
  }
}

}  // namespace
