// Base64Encode and Base64Decode against RFC 4648 and the openssl tool, the decoder's
// tolerance rules for line breaks, padding and stray characters, and what the strict
// decoder refuses.
#include "cipher/Base64.h"

#include <gtest/gtest.h>

#include "qisvr/TestSupport.h"

namespace {

// One known pair: the plain bytes and their encoding with padding. Both the lenient and the strict
// round-trip tests use it.
struct Vector {
  std::string strPlain, strCoded;
};
// Lengths 0 to 6 cover each remainder modulo 3. Length 1 gives two pad characters, length 2 gives
// one, and a multiple of 3 gives none.
const Vector kRfc4648[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};

TEST(Base64Test, Rfc4648VectorsBothWays) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.strPlain);
    EXPECT_EQ(v.strCoded, Base64Encode(v.strPlain.data(), v.strPlain.size()));
    // Seeded with 99, so the check below proves the decoder writes the output length, including 0
    // for the empty vector.
    size_t nOut = 99;
    EXPECT_EQ(v.strPlain, Base64Decode(v.strCoded.data(), v.strCoded.size(), nOut));
    EXPECT_EQ(v.strPlain.size(), nOut);
  }
}

TEST(Base64Test, AgreesWithOpensslToolWithoutLineBreaks) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // Lengths 1, 2 and 3 hit each padding case. At 100001 bytes the output is far longer than a
  // wrapped line, so -A (one unbroken line) matters.
  for (size_t nLen : {1u, 2u, 3u, 1000u, 100001u}) {
    SCOPED_TRACE(nLen);
    std::string strData(nLen, '\0');
    // 131 is odd and so coprime to 256, which makes any 256 consecutive indices give every byte
    // value once, starting at 7 for index 0.
    for (size_t i = 0; i < nLen; ++i) strData[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    ASSERT_TRUE(testsupport::WriteFile(dir.File("data"), strData));
    std::string strExpected;
    ASSERT_EQ(0,
              testsupport::RunCommand("openssl base64 -A -in " + dir.File("data"), &strExpected));
    const std::string strCoded = Base64Encode(strData);
    EXPECT_EQ(strExpected, strCoded);
    // The encoder itself never breaks lines, matching the tool run with -A.
    EXPECT_EQ(std::string::npos, strCoded.find_first_of("\r\n"));
    EXPECT_EQ(strData, Base64Decode(strCoded));
  }
}

TEST(Base64Test, DecoderToleranceRules) {
  struct Case {
    const char* szName;
    std::string strCoded, strPlain;
  };
  // A worked case: in "Z!==", Z is 25 (011001) and the stray ! counts as 000000. The first byte is
  // 01100100, 0x64, which is 'd'.
  const Case cases[] = {
      {"line feed between groups", "Zm9v\nYmFy", "foobar"},
      {"CR LF before, between and after", "\r\nZm9v\r\nYmFy\r\n", "foobar"},
      {"line feed before a padded group", "Zm9v\nZg==", "foof"},
      {"two pads give one byte", "Zm9vYg==", "foob"},
      {"one pad gives two bytes", "Zm9vYmE=", "fooba"},
      {"third character pad alone gives one byte", "Zg=A", "f"},
      {"pad before the last group: groups decode on", "Zg==Zm8=", "ffo"},
      {"stray characters count as zero bits", "Z!==", "d"},
      {"all stray", "!!!!", std::string(3, '\0')},
      {"URL-safe alphabet is not ours", "-_-_", std::string(3, '\0')},
      {"trailing partial group ignored", "Zm9vYg", "foo"},
      {"lone character ignored", "Z", ""},
      {"only line breaks", "\r\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Seeded so the length check proves the decoder sets nOut even when it decodes nothing.
    size_t nOut = 99;
    // Compared as hex so that the NUL bytes of the all-stray cases show readably in a failure
    // message.
    EXPECT_EQ(testsupport::Hex(c.strPlain),
              testsupport::Hex(Base64Decode(c.strCoded.data(), c.strCoded.size(), nOut)));
    EXPECT_EQ(c.strPlain.size(), nOut);
  }
}

TEST(Base64Test, DecoderStopsAtTheGivenLength) {
  const std::string strCoded = "Zm9vYmFy";
  size_t nOut = 0;
  // Only the first four characters are read: one whole group, three bytes.
  EXPECT_EQ("foo", Base64Decode(strCoded.data(), 4, nOut));
  EXPECT_EQ(3u, nOut);
  EXPECT_EQ("", Base64Decode(strCoded.data(), 0, nOut));
  EXPECT_EQ(0u, nOut);
  // A null input gives an empty string even when a nonzero length is passed.
  EXPECT_EQ("", Base64Decode(nullptr, 8, nOut));
}

TEST(Base64Test, StrictDecoderTakesWhatTheEncoderWrites) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.strPlain);
    // Prefilled, so the test sees the output replaced rather than appended to.
    std::string strOut = "left over";
    EXPECT_TRUE(Base64DecodeStrict(v.strCoded, strOut));
    EXPECT_EQ(v.strPlain, strOut);
  }
  // Every byte value, at every remainder of the length modulo 3.
  std::string strData;
  // Bytes 255 down to 0. The prefixes of 254, 255 and 256 bytes leave remainders 2, 0 and 1 modulo
  // 3.
  for (int i = 0; i < 256; ++i) strData.push_back(static_cast<char>(255 - i));
  for (size_t nLen : {254u, 255u, 256u}) {
    SCOPED_TRACE(nLen);
    const std::string strPart = strData.substr(0, nLen);
    std::string strOut;
    EXPECT_TRUE(Base64DecodeStrict(Base64Encode(strPart), strOut));
    EXPECT_EQ(testsupport::Hex(strPart), testsupport::Hex(strOut));
  }
  struct Case {
    const char* szName;
    std::string strCoded, strPlain;
  };
  // The 64 characters in order make 16 whole groups, 48 bytes. "Zh==" differs from "Zg==" only in
  // the four unused low bits of h, which the strict decoder still accepts.
  const Case cases[] = {
      {"whole alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       testsupport::Unhex("00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbaf"
                          "c31cb3d35db7e39ebbf3dfbf")},
      // Not canonical, but what the old inspector read: the unused bits are not checked.
      {"bits below two pads", "Zh==", "f"},
      {"bits below one pad", "Zm9=", "fo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strOut;
    EXPECT_TRUE(Base64DecodeStrict(c.strCoded, strOut));
    EXPECT_EQ(testsupport::Hex(c.strPlain), testsupport::Hex(strOut));
  }
}

TEST(Base64Test, StrictDecoderRefusesWhatTheLenientOneTolerates) {
  struct Case {
    const char* szName;
    std::string strCoded;
  };
  // Each input is refused, including several the lenient decoder turned into bytes above.
  // Characters, group length and pad placement are all checked.
  const Case cases[] = {
      {"line feed between groups", "Zm9v\nYmFy"},
      {"CR LF before the first group", "\r\nZm9v"},
      {"line feed at the end", "Zm9v\n"},
      {"blank inside", "Zm9 "},
      {"stray character", "Z!=="},
      {"URL-safe alphabet", "-_-_"},
      {"NUL inside", std::string("Zm\0v", 4)},
      {"byte above 127", "Zm9\xC3"},
      {"trailing partial group", "Zm9vYg"},
      {"lone character", "Z"},
      {"one pad short", "Zg="},
      {"pad before the last group", "Zg==Zm8="},
      {"data after a pad", "Zg=A"},
      {"three pads", "Z==="},
      {"only pads", "===="},
      {"pad first", "=Zm9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strOut = "left over";
    EXPECT_FALSE(Base64DecodeStrict(c.strCoded, strOut));
    // On refusal the output is emptied, keeping neither the prefill nor any partly decoded bytes.
    EXPECT_EQ("", strOut);
  }
}

TEST(Base64Test, StrictDecoderStopsAtTheGivenLength) {
  const std::string strCoded = "Zm9vYmFy";
  std::string strOut;
  EXPECT_TRUE(Base64DecodeStrict(strCoded.data(), 4, strOut));
  EXPECT_EQ("foo", strOut);
  // Six characters end in a partial group, so they are refused even though the whole string is
  // valid.
  EXPECT_FALSE(Base64DecodeStrict(strCoded.data(), 6, strOut)) << "a partial group";
  // An empty input is valid even from a null pointer. A null pointer with a nonzero length is
  // refused.
  EXPECT_TRUE(Base64DecodeStrict(nullptr, 0, strOut));
  EXPECT_EQ("", strOut);
  EXPECT_FALSE(Base64DecodeStrict(nullptr, 8, strOut));
}

}  // namespace
