// The strict store-value codec: its default key, its stored form against the openssl tool
// and the service's own writer, and the status it gives for each kind of damage.
#include "cipher/StoreValueCodec.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "cipher/TextCipher.h"
#include "foundation/WideText.h"
#include "support/FileHelpers.h"
#include "support/Hex.h"
#include "support/TempDir.h"

using testsupport::Hex;
using testsupport::TempDir;

namespace {

TEST(StoreValueCodecTest, DefaultKeyIsTheServiceDefault) {
  // Pinned: databases written under the default key become unreadable if it changes.
  EXPECT_STREQ("ZEBRAHOLDSWINTERLAMP", kDefaultStoreKey);
  // The wide and narrow forms must be one text, checked through the UTF-8 conversion.
  EXPECT_EQ(std::wstring(L"ZEBRAHOLDSWINTERLAMP"), kDefaultStoreKeyWide);
  EXPECT_EQ(std::string(kDefaultStoreKey), WideText(kDefaultStoreKeyWide).ToUtf8String());
}

// The stored form is AES-128-ECB under the key's first 16 bytes with openssl's default padding,
// then Base64 on one line (-w0). Texts of 1, 15 and 16 bytes check the padding: 16 bytes gains a
// whole extra block.
TEST(StoreValueCodecTest, EncodesAsTheOpensslToolDoes) {
  const std::string kTexts[] = {"x", "fifteen bytes!!", "sixteen bytes!!!",
                                "{\"MsgType\":2,\"MsgData\":{\"UserName\":\"张伟\"}}"};
  CStoreValueCodec codec;
  // The default key's first 16 bytes, in hexadecimal.
  const std::string strKeyHex = Hex(std::string(kDefaultStoreKey).substr(0, 16));
  for (const std::string& strText : kTexts) {
    SCOPED_TRACE(strText);
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string strIn = dir.File("in");
    ASSERT_TRUE(testsupport::WriteFile(strIn, strText));
    std::string strExpected;
    // RunCommand's 0 is the exit status; the captured standard output is the expected value.
    ASSERT_EQ(0, testsupport::RunCommand("openssl enc -aes-128-ecb -K " + strKeyHex + " -in '" +
                                             strIn + "' | base64 -w0",
                                         &strExpected));
    EXPECT_EQ(strExpected, codec.Encode(strText));
    // And as the service's own helper writes it.
    EXPECT_EQ(strExpected, EncryptText(strText, std::wstring(kDefaultStoreKeyWide)));
    std::string strBack;
    EXPECT_EQ(DecodeStatus::kOk, codec.Decode(strExpected, strBack));
    EXPECT_EQ(strText, strBack);
  }
}

TEST(StoreValueCodecTest, DecodeTellsWhatIsWrong) {
  CStoreValueCodec codec;
  const std::string strGood = codec.Encode("{\"MsgType\":1}");
  std::string strFlipped = strGood;
  // Choosing A or B makes sure the character really changes. It sits in the last Base64 group, so
  // the single cipher block no longer decrypts.
  strFlipped[strFlipped.size() - 4] = strFlipped[strFlipped.size() - 4] == 'A' ? 'B' : 'A';
  struct Case {
    const char* szName;
    std::string strValue;
    DecodeStatus status;
  };
  // Plain JSON stored in debug mode is reported as kPlain, not as an error. "AAAA" is valid Base64
  // but decodes to 3 bytes, not a whole 16-byte block, so it reaches decryption and fails there.
  const Case cases[] = {
      {"good", strGood, DecodeStatus::kOk},
      {"debug-mode plain text", "{\"MsgType\":1}", DecodeStatus::kPlain},
      {"empty", "", DecodeStatus::kEmpty},
      {"not whole groups", "abc", DecodeStatus::kNotBase64},
      {"outside the alphabet", "ab!d", DecodeStatus::kNotBase64},
      {"padding in the middle", "ab==abcd", DecodeStatus::kNotBase64},
      {"not whole blocks", "AAAA", DecodeStatus::kNoDecrypt},
      {"last block damaged", strFlipped, DecodeStatus::kNoDecrypt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strText;
    EXPECT_EQ(c.status, codec.Decode(c.strValue, strText));
    // Every failing status must leave the output empty.
    if (c.status != DecodeStatus::kOk && c.status != DecodeStatus::kPlain) {
      EXPECT_TRUE(strText.empty());
    }
  }
  // A key shorter than 16 bytes cannot make an AES-128 key.
  EXPECT_FALSE(CStoreValueCodec("short key").IsUsable());
}

// Values that are whole cipher blocks under the right key but whose plain bytes are not
// text: what a store written by something else, or damaged before encryption, holds.
TEST(StoreValueCodecTest, PlainBytesMustBeUtf8) {
  // Encode takes any bytes without checking them, so non-UTF-8 plain text can be stored. Decode
  // then reports kNotUtf8. NUL counts as text; overlong, cut, out-of-range and stray continuation
  // bytes do not.
  CStoreValueCodec codec;
  struct Case {
    const char* szName;
    std::string strPlain;
    DecodeStatus status;
  };
  const Case cases[] = {
      {"four-byte character", "\xF0\x9F\x98\x80", DecodeStatus::kOk},
      {"three-byte character", "\xE5\xBC\xA0", DecodeStatus::kOk},
      {"NUL is text", std::string("a\0b", 3), DecodeStatus::kOk},
      {"lone continuation byte", "a\x80", DecodeStatus::kNotUtf8},
      {"overlong two-byte lead", "\xC0\xAF", DecodeStatus::kNotUtf8},
      {"character cut at the end", "ab\xE5\xBC", DecodeStatus::kNotUtf8},
      {"lead byte above F4", "\xF5\x80\x80\x80", DecodeStatus::kNotUtf8},
      {"byte FF", "\xFF\xFE", DecodeStatus::kNotUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string strValue = codec.Encode(c.strPlain);
    ASSERT_FALSE(strValue.empty());
    // Starts non-empty to prove that a failed Decode clears the output.
    std::string strText = "left over";
    EXPECT_EQ(c.status, codec.Decode(strValue, strText));
    EXPECT_EQ(c.status == DecodeStatus::kOk ? c.strPlain : std::string(), strText);
  }
}

// Only the first 16 key bytes are used, so another tail still reads the value. A shorter or empty
// key is unusable: Decode gives kNoDecrypt and Encode gives an empty string.
TEST(StoreValueCodecTest, OnlyTheFirstSixteenKeyBytesCount) {
  const std::string strDefault(kDefaultStoreKey);
  const std::string strValue = CStoreValueCodec().Encode("{\"MsgType\":1}");
  ASSERT_FALSE(strValue.empty());
  struct Case {
    const char* szName;
    std::string strKey;
    bool bUsable;
    DecodeStatus status;
  };
  const Case cases[] = {
      {"the default", strDefault, true, DecodeStatus::kOk},
      {"same first 16 bytes, other tail", strDefault.substr(0, 16) + "-OTHER-TAIL", true,
       DecodeStatus::kOk},
      {"exactly 16 bytes", strDefault.substr(0, 16), true, DecodeStatus::kOk},
      {"15 bytes", strDefault.substr(0, 15), false, DecodeStatus::kNoDecrypt},
      {"empty", "", false, DecodeStatus::kNoDecrypt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CStoreValueCodec codec(c.strKey);
    EXPECT_EQ(c.bUsable, codec.IsUsable());
    std::string strText;
    EXPECT_EQ(c.status, codec.Decode(strValue, strText));
    // An unusable key never writes: no value that no reader could open.
    EXPECT_EQ(c.bUsable ? strValue : std::string(), codec.Encode("{\"MsgType\":1}"));
  }
  // An empty value stands for nothing stored, and decodes as kEmpty rather than kOk.
  EXPECT_EQ("", CStoreValueCodec().Encode("")) << "empty in, empty out";
}

TEST(StoreValueCodecTest, EveryStatusHasItsOwnText) {
  const DecodeStatus kAll[] = {DecodeStatus::kOk,        DecodeStatus::kPlain,
                               DecodeStatus::kEmpty,     DecodeStatus::kNotBase64,
                               DecodeStatus::kNoDecrypt, DecodeStatus::kNotUtf8};
  std::set<std::string> texts;
  for (DecodeStatus status : kAll) texts.insert(DecodeStatusText(status));
  // The set is as large as the array only if every status text is distinct, and none may fall back
  // to "unknown".
  EXPECT_EQ(std::size(kAll), texts.size()) << "reports group problems by this text";
  EXPECT_EQ(0u, texts.count("unknown"));
}

}  // namespace
