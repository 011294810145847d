// Inputs the fuzz targets found, kept as plain tests so the ordinary build checks them.
#include <gtest/gtest.h>

#include <cstdlib>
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

// Reading reals at full precision with RapidJSON 1.1 (Debian 12) reads a zero significand
// with an exponent, or a value below the smallest subnormal, as a huge number ("0e-0121"
// came back as 2.7e303); the sanitizer reports clz(0) inside RapidJSON's DiyFp. The value
// written for each input must read as the number the input spells.
TEST(FuzzFindingsTest, ZeroAndTinyRealsReadAsTheirValue) {
  struct Case {
    const char* szInput;
    double dValue;
  };
  const Case cases[] = {
      {"0e-0121", 0.0},
      {"[0.0000000000000000000000e-121]", 0.0},
      {"{\"CpuRatio\":0e5}", 0.0},
      {"1e-335", 0.0},
      {"0.00000000000000000000000000000000001e-300", 0.0},
      {"2.5e-3", 0.0025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szInput);
    const ElementPtr pValue = ParseElementText(WideText::FromUtf8(std::string(c.szInput)));
    ASSERT_TRUE(pValue);
    const std::string strText = ElementToText(pValue).ToUtf8String();
    const size_t nDigit = strText.find_first_of("-0123456789");
    ASSERT_NE(std::string::npos, nDigit) << strText;
    EXPECT_NEAR(c.dValue, std::strtod(strText.c_str() + nDigit, nullptr), 1e-12) << strText;
  }
}

}  // namespace
