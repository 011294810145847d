// Inputs the fuzz targets found, kept as plain tests so the ordinary build checks them.
#include <gtest/gtest.h>

#include <string>

#include "document/ElementText.h"

namespace {

// The writer's text of a parsed value must read back as the same value: writing it a second
// time gives the same text. Reals far above 2^53 are printed with all their digits, and the
// reader rounded such long numbers differently from the value that was printed, so the value
// drifted by a step on every pass through text (a stored crash record is parsed, enriched
// and written again).
TEST(FuzzFindingsTest, LargeRealSurvivesASecondPassThroughText) {
  const char* inputs[] = {
      "8888888888898888888888888888",
      "[8888888888898888888888888888]",
      "{\"a\":123456789012345678901234567890.5}",
      "1e300",
      "-7.2057594037927933e+16",
  };
  for (const char* szInput : inputs) {
    SCOPED_TRACE(szInput);
    const ElementPtr pFirst = ParseElementText(WideText::FromUtf8(std::string(szInput)));
    ASSERT_TRUE(pFirst);
    const WideText strFirst = ElementToText(pFirst);
    const ElementPtr pSecond = ParseElementText(strFirst);
    ASSERT_TRUE(pSecond) << strFirst.ToUtf8String();
    EXPECT_EQ(strFirst.ToUtf8String(), ElementToText(pSecond).ToUtf8String());
  }
}

// A number whose value overflows the real range (a long significand with a large exponent;
// "1e400" itself is refused) was accepted as infinity and written as "inf", which no reader
// takes back: a message holding it could be stored but never read again.
TEST(FuzzFindingsTest, OverflowingNumberIsRefusedOrWrittenAsReadableText) {
  const char* inputs[] = {
      "3333333333331e0301",
      "[-3333333333331e0301]",
      "{\"MsgType\":3,\"MsgData\":{\"CpuRatio\":99999999999999e299}}",
  };
  for (const char* szInput : inputs) {
    SCOPED_TRACE(szInput);
    const ElementPtr pValue = ParseElementText(WideText::FromUtf8(std::string(szInput)));
    if (!pValue) continue;  // refused like any other number out of range: fine
    const WideText strText = ElementToText(pValue);
    EXPECT_TRUE(ParseElementText(strText)) << strText.ToUtf8String();
  }
}

}  // namespace
