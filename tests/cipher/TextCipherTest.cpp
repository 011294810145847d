// EncryptText, DecryptText, RsaDecryptText and GenRsaKeyPair, checked against the openssl
// command-line tool.
#include "cipher/TextCipher.h"

#include <gtest/gtest.h>

#include "cipher/Base64.h"
#include "cipher/StoreValueCodec.h"
#include "foundation/WideText.h"
#include "qisvr/TestSupport.h"

using testsupport::Hex;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

const std::wstring kKey = kDefaultStoreKeyWide;  // the key the service stores under

std::string Utf8(const std::wstring& str) { return WideText(str).ToUtf8String(); }

// The 16 key bytes the cipher uses, in hex: the UTF-8 form cut or zero-filled to 16.
std::string KeyHex(const std::wstring& strKey) {
  std::string strBytes = Utf8(strKey);
  strBytes.resize(16, '\0');
  return Hex(strBytes);
}

TEST(TextCipherTest, EmptyInputsAndLengths) {
  EXPECT_EQ("", EncryptText(std::string(), kKey));
  EXPECT_EQ("", EncryptText(std::string("text"), L""));
  EXPECT_EQ(L"", EncryptText(std::wstring(), kKey));
  EXPECT_EQ(L"", EncryptText(std::wstring(L"text"), L""));
  EXPECT_EQ(L"", DecryptText(L"", kKey));
  EXPECT_EQ(L"", DecryptText(EncryptText(std::wstring(L"text"), kKey), L""));

  struct Case {
    const wchar_t* szPlain;
    size_t nCodedChars;
  };
  // Base64 of one to three 16-byte blocks.
  const Case cases[] = {{L"a", 24}, {L"é", 24}, {L"fifteen chars!!", 24},
                        {L"sixteen chars!!!", 44}, {L"三十三个字节的文字三十三个字", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.szPlain));
    EXPECT_EQ(c.nCodedChars, EncryptText(std::wstring(c.szPlain), kKey).size());
  }
}

TEST(TextCipherTest, RoundTripsAndFormsAgree) {
  const std::wstring texts[] = {L"LINE", L"{\"MsgType\":3,\"MsgData\":\"C:\\\\x\"}",
                                L"Grüße, naïve café", L"直线命令", L"emoji \U0001F600 end",
                                std::wstring(300, L'x')};
  const std::wstring keys[] = {kKey, L"k", L"钥匙钥匙钥匙钥匙钥匙"};
  for (const std::wstring& strKey : keys) {
    for (const std::wstring& strText : texts) {
      SCOPED_TRACE(Utf8(strText) + " / " + Utf8(strKey));
      const std::wstring strWide = EncryptText(strText, strKey);
      EXPECT_EQ(Utf8(strWide), EncryptText(Utf8(strText), strKey));  // same bytes either way
      EXPECT_EQ(strWide, EncryptText(strText, strKey));             // deterministic
      EXPECT_EQ(strText, DecryptText(strWide, strKey));
    }
  }
  EXPECT_NE(EncryptText(std::wstring(L"LINE"), L"key one"), EncryptText(std::wstring(L"LINE"), L"key two"));
}

// The wide form's UTF-8 must be exactly WideText's, also where runs of ASCII break off
// inside a group of eight and for code points that have no UTF-8 form (U+FFFD then).
TEST(TextCipherTest, WideFormEncodesLikeWideText) {
  const std::wstring texts[] = {
      L"abcdefg\u00e9hijklmnop",           // two-byte form at the end of the first eight
      L"abcdefgh\u4e2dijklmnop",           // three-byte form opening the second eight
      std::wstring(17, L'\u00fc'),         // no ASCII at all
      L"1234567\U0001F600",               // four-byte form
      std::wstring(L"ascii ") + static_cast<wchar_t>(0xD800) + L" surrogate",
      std::wstring(L"beyond ") + static_cast<wchar_t>(0x110000) + L" range",
      std::wstring(L"negative ") + static_cast<wchar_t>(-5) + L" value",
      L"\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF edges",
  };
  for (const std::wstring& strText : texts) {
    SCOPED_TRACE(Hex(Utf8(strText)));
    const std::wstring strWide = EncryptText(strText, kKey);
    EXPECT_EQ(Utf8(strWide), EncryptText(Utf8(strText), kKey));
    EXPECT_EQ(WideText::FromUtf8(Utf8(strText)).str(), DecryptText(strWide, kKey));
  }
}

// Both directions against `openssl enc -aes-128-ecb -a -A` with the key bytes in hex.
TEST(TextCipherTest, InteroperatesWithOpensslEnc) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  struct Case {
    std::wstring strText, strKey;
  };
  const Case cases[] = {
      {L"LINE", kKey},
      {L"用户 operations ünïcödé", kKey},
      {std::wstring(300, L'q'), L"sixteen-byte-key"},
      {L"short key is zero-filled", L"短"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.strText));
    const std::string strCoded = EncryptText(Utf8(c.strText), c.strKey);
    ASSERT_TRUE(WriteFile(dir.File("coded"), strCoded + "\n"));
    std::string strPlain;
    ASSERT_EQ(0, RunCommand("openssl enc -aes-128-ecb -d -a -A -K " + KeyHex(c.strKey) + " -in " +
                                dir.File("coded"),
                            &strPlain));
    EXPECT_EQ(Utf8(c.strText), strPlain);

    ASSERT_TRUE(WriteFile(dir.File("plain"), Utf8(c.strText)));
    std::string strByTool;
    ASSERT_EQ(0, RunCommand("openssl enc -aes-128-ecb -e -a -A -K " + KeyHex(c.strKey) + " -in " +
                                dir.File("plain"),
                            &strByTool));
    EXPECT_EQ(strByTool, strCoded);
    EXPECT_EQ(c.strText, DecryptText(WideText::FromUtf8(strByTool).str(), c.strKey));
  }
}

TEST(TextCipherTest, UndecryptableTextGivesWhatTheCipherReturned) {
  const std::wstring strCoded = EncryptText(std::wstring(40, L'A'), kKey);
  // Whole blocks without valid padding: everything but the held-back last block.
  const std::string strTwoBlocks = Base64Decode(Utf8(strCoded)).substr(0, 32);
  const std::string strRecoded = Base64Encode(strTwoBlocks);
  EXPECT_EQ(std::wstring(16, L'A'),
            DecryptText(std::wstring(strRecoded.begin(), strRecoded.end()), kKey));
  // Twelve bytes: no whole block to decrypt, so nothing comes back.
  EXPECT_EQ(L"", DecryptText(L"not base64 at all", kKey));
  EXPECT_EQ(L"", DecryptText(L"Zg", kKey));  // no whole group decodes to nothing
}

class RsaTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_blnGenerated = GenRsaKeyPair(s_strPublic, s_strPrivate); }
  static bool s_blnGenerated;
  static std::string s_strPublic, s_strPrivate;
};
bool RsaTextTest::s_blnGenerated = false;
std::string RsaTextTest::s_strPublic;
std::string RsaTextTest::s_strPrivate;

TEST_F(RsaTextTest, KeyPairFromOpensslEncryptionComesBack) {
  ASSERT_TRUE(s_blnGenerated);
  ASSERT_EQ(0u, s_strPublic.find("-----BEGIN PUBLIC KEY-----"));
  ASSERT_EQ(0u, s_strPrivate.find("-----BEGIN RSA PRIVATE KEY-----"));
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(WriteFile(dir.File("pub.pem"), s_strPublic));
  const std::wstring strPrivateKey = WideText::FromUtf8(s_strPrivate).str();
  const std::wstring texts[] = {L"3f2a9c0d5e6b7a81", L"会话密钥 session"};
  for (const std::wstring& strText : texts) {
    SCOPED_TRACE(Utf8(strText));
    ASSERT_TRUE(WriteFile(dir.File("plain"), Utf8(strText)));
    std::string strCoded;
    ASSERT_EQ(0, RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + dir.File("pub.pem") +
                                " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.File("plain") +
                                " | openssl base64 -A",
                            &strCoded));
    EXPECT_EQ(strText, RsaDecryptText(WideText::FromUtf8(strCoded).str(), strPrivateKey));
  }
  // Longer than one block: several 128-byte blocks in one Base64 text.
  const std::string strLong(300, 'L');
  const std::string strCipher = KxQiSvrCryptTool().rsaPublicEncrypt(strLong, s_strPublic);
  ASSERT_EQ(384u, strCipher.size());
  const std::string strCoded = Base64Encode(strCipher);
  EXPECT_EQ(std::wstring(300, L'L'),
            RsaDecryptText(std::wstring(strCoded.begin(), strCoded.end()), strPrivateKey));
}

TEST_F(RsaTextTest, UnreadableKeyOrTextGivesEmpty) {
  ASSERT_TRUE(s_blnGenerated);
  const std::string strCipher = Base64Encode(KxQiSvrCryptTool().rsaPublicEncrypt("x", s_strPublic));
  const std::wstring strCoded(strCipher.begin(), strCipher.end());
  EXPECT_EQ(L"x", RsaDecryptText(strCoded, WideText::FromUtf8(s_strPrivate).str()));
  EXPECT_EQ(L"", RsaDecryptText(strCoded, L""));
  EXPECT_EQ(L"", RsaDecryptText(strCoded, L"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"));
  EXPECT_EQ(L"", RsaDecryptText(strCoded, WideText::FromUtf8(s_strPublic).str()));
  EXPECT_EQ(L"", RsaDecryptText(L"", WideText::FromUtf8(s_strPrivate).str()));
}

TEST_F(RsaTextTest, EachPairIsNew) {
  ASSERT_TRUE(s_blnGenerated);
  std::string strPublic, strPrivate;
  ASSERT_TRUE(GenRsaKeyPair(strPublic, strPrivate));
  EXPECT_NE(s_strPublic, strPublic);
  EXPECT_NE(s_strPrivate, strPrivate);
}

}  // namespace
