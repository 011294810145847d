// KxQiSvrCryptTool against published vectors and the openssl command-line tool.
#include <gtest/gtest.h>

#include "qisvr/KxQiSvr.h"
#include "qisvr/TestSupport.h"

using testsupport::Hex;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::Unhex;
using Mode = KxQiSvrCryptTool::Mode;

namespace {

const std::string kPlain40 = "forty bytes of plain text for the cipher";

TEST(KxQiSvrCryptToolTest, MatchesPublishedBlockVectors) {
  // Only the first blocks are compared: the tool always appends a PKCS#7 block.
  struct Case {
    const char* szName;
    Mode nMode;
    const char *szKey, *szPlain, *szCipher;
  };
  const Case cases[] = {
      {"FIPS-197 C.1", KxQiSvrCryptTool::AES_128_ECB, "000102030405060708090a0b0c0d0e0f",
       "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"SP 800-38A F.1.1 ECB-AES128", KxQiSvrCryptTool::AES_128_ECB,
       "2b7e151628aed2a6abf7158809cf4f3c",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      // Zero-IV CBC: the first block is the plain ECB block.
      {"FIPS-197 C.1 first CBC block", KxQiSvrCryptTool::AES_128_CBC,
       "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"DES classic", KxQiSvrCryptTool::DES_ECB, "133457799bbcdff1", "0123456789abcdef",
       "85e813540f0ab405"},
      {"DES zero-IV CBC first block", KxQiSvrCryptTool::DES_CBC, "133457799bbcdff1",
       "0123456789abcdef", "85e813540f0ab405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string strPlain = Unhex(c.szPlain);
    const std::string strKey = Unhex(c.szKey);
    KxQiSvrCryptTool tool;
    const std::string strCipher = tool.encrypt(strPlain, strKey, c.nMode);
    const size_t nBlock = c.nMode <= KxQiSvrCryptTool::DES_CBC ? 8 : 16;
    ASSERT_EQ(strPlain.size() + nBlock, strCipher.size());
    EXPECT_EQ(c.szCipher, Hex(strCipher.substr(0, strPlain.size())));
    EXPECT_EQ(strPlain, tool.decrypt(strCipher, strKey, c.nMode));
  }
}

// Each mode against `openssl enc` with the key in hex and an explicit all-zero IV.
TEST(KxQiSvrCryptToolTest, AgreesWithOpensslToolInEveryMode) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  struct Case {
    Mode nMode;
    const char* szCipherName;
    size_t nKeyBytes;
    const char* szLegacy;
  };
  const Case cases[] = {
      {KxQiSvrCryptTool::DES_ECB, "des-ecb", 8, " -provider legacy -provider default"},
      {KxQiSvrCryptTool::DES_CBC, "des-cbc", 8, " -provider legacy -provider default"},
      {KxQiSvrCryptTool::AES_128_ECB, "aes-128-ecb", 16, ""},
      {KxQiSvrCryptTool::AES_128_CBC, "aes-128-cbc", 16, ""},
  };
  const std::string strKey = "0123456789abcdefXYZ";  // longer than any key: truncated
  const std::string strPlainFile = dir.File("plain");
  ASSERT_TRUE(testsupport::WriteFile(strPlainFile, kPlain40));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szCipherName);
    const std::string strIv = c.nKeyBytes == 8 ? "0000000000000000" : std::string(32, '0');
    std::string strExpected;
    ASSERT_EQ(0, RunCommand(std::string("openssl enc -") + c.szCipherName + c.szLegacy +
                                " -nosalt -K " + Hex(strKey.substr(0, c.nKeyBytes)) + " -iv " +
                                strIv + " -in " + strPlainFile + " 2>/dev/null",
                            &strExpected));
    KxQiSvrCryptTool tool;
    EXPECT_EQ(Hex(strExpected), Hex(tool.encrypt(kPlain40, strKey, c.nMode)));
    EXPECT_EQ(kPlain40, tool.decrypt(strExpected, strKey, c.nMode));
  }
}

TEST(KxQiSvrCryptToolTest, OutputLengthsAndKeyHandling) {
  struct Case {
    const char* szName;
    std::string strPlain;
    size_t nCipherBytes;
  };
  const Case cases[] = {
      {"empty gives one pad block", "", 16},
      {"one byte", "x", 16},
      {"fifteen bytes", std::string(15, 'a'), 16},
      {"whole block gets a full pad block", std::string(16, 'a'), 32},
      {"binary with zeros", std::string("\0\x01\xff\0", 4), 16},
  };
  const std::string strKey = "sixteen byte key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    KxQiSvrCryptTool tool;
    const std::string strCipher = tool.encrypt(c.strPlain, strKey, KxQiSvrCryptTool::AES_128_ECB);
    EXPECT_EQ(c.nCipherBytes, strCipher.size());
    EXPECT_EQ(c.strPlain, tool.decrypt(strCipher, strKey, KxQiSvrCryptTool::AES_128_ECB));
  }

  // Keys: only the first 16 bytes count; a short key is zero-filled, never over-read.
  KxQiSvrCryptTool tool;
  const std::string strLong = "0123456789abcdef!!!!";
  EXPECT_EQ(tool.encrypt(kPlain40, strLong, KxQiSvrCryptTool::AES_128_ECB),
            tool.encrypt(kPlain40, strLong.substr(0, 16), KxQiSvrCryptTool::AES_128_ECB));
  EXPECT_EQ(tool.encrypt(kPlain40, "abc", KxQiSvrCryptTool::AES_128_ECB),
            tool.encrypt(kPlain40, std::string("abc") + std::string(13, '\0'),
                         KxQiSvrCryptTool::AES_128_ECB));
  EXPECT_EQ(tool.encrypt(kPlain40, "abc", KxQiSvrCryptTool::DES_ECB),
            tool.encrypt(kPlain40, std::string("abc") + std::string(5, '\0'),
                         KxQiSvrCryptTool::DES_ECB));
  EXPECT_NE(tool.encrypt(kPlain40, "abc", KxQiSvrCryptTool::AES_128_ECB),
            tool.encrypt(kPlain40, "abd", KxQiSvrCryptTool::AES_128_ECB));
  // Deterministic: equal texts under equal keys give equal ciphertexts.
  EXPECT_EQ(tool.encrypt(kPlain40, strLong, KxQiSvrCryptTool::AES_128_CBC),
            tool.encrypt(kPlain40, strLong, KxQiSvrCryptTool::AES_128_CBC));
}

TEST(KxQiSvrCryptToolTest, StoredResultFollowsOnlySymmetricCalls) {
  KxQiSvrCryptTool tool;
  EXPECT_EQ("", tool.getCryptResult());
  const std::string strCipher = tool.encrypt(kPlain40, "k", KxQiSvrCryptTool::AES_128_ECB);
  EXPECT_EQ(strCipher, tool.getCryptResult());
  std::string strPublic, strPrivate;
  tool.genRsaKey(strPublic, strPrivate);
  tool.rsaPublicEncrypt("x", strPublic);
  tool.rsaPrivateDecrypt(std::string(128, 'x'), strPrivate);
  EXPECT_EQ(strCipher, tool.getCryptResult());
  EXPECT_EQ(kPlain40, tool.decrypt(strCipher, "k", KxQiSvrCryptTool::AES_128_ECB));
  EXPECT_EQ(kPlain40, tool.getCryptResult());
  // A copy carries the stored result along.
  KxQiSvrCryptTool copy = tool;
  EXPECT_EQ(kPlain40, copy.getCryptResult());
}

TEST(KxQiSvrCryptToolTest, ModeOutsideRangeGivesEmptyResult) {
  for (int nMode : {-1, 4, 100}) {
    SCOPED_TRACE(nMode);
    KxQiSvrCryptTool tool;
    tool.encrypt(kPlain40, "key", KxQiSvrCryptTool::AES_128_ECB);
    EXPECT_EQ("", tool.encrypt(kPlain40, "key", static_cast<Mode>(nMode)));
    EXPECT_EQ("", tool.getCryptResult());
    EXPECT_EQ("", tool.decrypt(std::string(16, 'x'), "key", static_cast<Mode>(nMode)));
  }
}

// A final step that fails yields the update bytes: every whole block but the held-back one.
TEST(KxQiSvrCryptToolTest, FailedFinalStepKeepsLeadingBlocks) {
  const std::string strKey = "0123456789abcdef";
  KxQiSvrCryptTool tool;
  const std::string strAs(32, 'A');
  const std::string strCipherAs = tool.encrypt(strAs, strKey, KxQiSvrCryptTool::AES_128_ECB);
  std::string strCipher40 = tool.encrypt(kPlain40, strKey, KxQiSvrCryptTool::AES_128_CBC);
  ASSERT_EQ(48u, strCipher40.size());
  std::string strBadPad = strCipher40;
  strBadPad[31] = static_cast<char>(strBadPad[31] ^ 0x08);  // last pad byte 0x08 -> 0x00

  struct Case {
    const char* szName;
    Mode nMode;
    std::string strCipher, strExpected;
  };
  const Case cases[] = {
      // Two blocks of "A": the last one reads as padding 0x41 and is refused.
      {"no padding block", KxQiSvrCryptTool::AES_128_ECB, strCipherAs.substr(0, 32),
       strAs.substr(0, 16)},
      // Not block-aligned: both whole blocks come out, the stray bytes cannot finish.
      {"truncated", KxQiSvrCryptTool::AES_128_CBC, strCipher40.substr(0, 47),
       kPlain40.substr(0, 32)},
      {"one short block", KxQiSvrCryptTool::AES_128_ECB, strCipherAs.substr(0, 15), ""},
      {"empty", KxQiSvrCryptTool::AES_128_ECB, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(Hex(c.strExpected), Hex(tool.decrypt(c.strCipher, strKey, c.nMode)));
  }
  // Bad padding in CBC: 32 bytes come back (the second block garbled by the change).
  const std::string strOut = tool.decrypt(strBadPad, strKey, KxQiSvrCryptTool::AES_128_CBC);
  ASSERT_EQ(32u, strOut.size());
  EXPECT_EQ(kPlain40.substr(0, 16), strOut.substr(0, 16));
}

class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KxQiSvrCryptTool tool;
    tool.genRsaKey(s_strPublic, s_strPrivate);
  }
  static std::string s_strPublic, s_strPrivate;
};
std::string RsaTest::s_strPublic;
std::string RsaTest::s_strPrivate;

TEST_F(RsaTest, GeneratedKeyIs1024BitsExponent3InTheExpectedPemForms) {
  ASSERT_EQ(0u, s_strPublic.find("-----BEGIN PUBLIC KEY-----\n"));
  ASSERT_EQ(0u, s_strPrivate.find("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(std::string::npos, s_strPrivate.find("ENCRYPTED"));
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(testsupport::WriteFile(dir.File("pub.pem"), s_strPublic));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("priv.pem"), s_strPrivate));
  std::string strPubText, strPrivText;
  ASSERT_EQ(0,
            RunCommand("openssl pkey -pubin -noout -text -in " + dir.File("pub.pem"), &strPubText));
  ASSERT_EQ(0, RunCommand("openssl rsa -noout -text -in " + dir.File("priv.pem") + " 2>&1",
                          &strPrivText));
  EXPECT_NE(std::string::npos, strPubText.find("Public-Key: (1024 bit)")) << strPubText;
  EXPECT_NE(std::string::npos, strPubText.find("Exponent: 3 (0x3)")) << strPubText;
  EXPECT_NE(std::string::npos, strPrivText.find("Private-Key: (1024 bit")) << strPrivText;
  EXPECT_NE(std::string::npos, strPrivText.find("publicExponent: 3 (0x3)")) << strPrivText;
  // Both files describe the same key.
  std::string strFromPrivate, strFromPublic;
  ASSERT_EQ(0, RunCommand("openssl rsa -pubout -in " + dir.File("priv.pem") + " 2>/dev/null",
                          &strFromPrivate));
  EXPECT_EQ(s_strPublic, strFromPrivate);
  // Each generation gives a new key.
  std::string strPublic2, strPrivate2;
  KxQiSvrCryptTool().genRsaKey(strPublic2, strPrivate2);
  EXPECT_NE(s_strPublic, strPublic2);
}

TEST_F(RsaTest, BlockwiseRoundTripsAndSizes) {
  struct Case {
    size_t nPlain, nCipher;
  };
  const Case cases[] = {{0, 0}, {1, 128}, {117, 128}, {118, 256}, {234, 256}, {1000, 1152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nPlain);
    std::string strPlain(c.nPlain, '\0');
    for (size_t i = 0; i < c.nPlain; ++i) strPlain[i] = static_cast<char>(i * 7 + 1);
    KxQiSvrCryptTool tool;
    const std::string strPub = tool.rsaPublicEncrypt(strPlain, s_strPublic);
    EXPECT_EQ(c.nCipher, strPub.size());
    EXPECT_EQ(strPlain, tool.rsaPrivateDecrypt(strPub, s_strPrivate));
    const std::string strPriv = tool.rsaPrivateEncrypt(strPlain, s_strPrivate);
    EXPECT_EQ(c.nCipher, strPriv.size());
    EXPECT_EQ(strPlain, tool.rsaPublicDecrypt(strPriv, s_strPublic));
  }
}

TEST_F(RsaTest, RejectedBlockIsSkippedAndTheWalkGoesOn) {
  KxQiSvrCryptTool tool;
  const std::string strA(117, 'a'), strB(50, 'b');
  std::string strCipher = tool.rsaPublicEncrypt(strA + strB, s_strPublic);
  ASSERT_EQ(256u, strCipher.size());
  const std::string strDamaged = std::string(128, '\x01') + strCipher.substr(128);
  EXPECT_EQ(strB, tool.rsaPrivateDecrypt(strDamaged, s_strPrivate));
  // A trailing partial block is one more rejected block.
  EXPECT_EQ(strA, tool.rsaPrivateDecrypt(strCipher.substr(0, 200), s_strPrivate));
}

TEST_F(RsaTest, InteroperatesWithOpensslPkeyutl) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(testsupport::WriteFile(dir.File("pub.pem"), s_strPublic));
  ASSERT_TRUE(testsupport::WriteFile(dir.File("priv.pem"), s_strPrivate));
  const std::string strPlain = "session key 0123456789";
  ASSERT_TRUE(testsupport::WriteFile(dir.File("plain"), strPlain));
  std::string strCipher;
  ASSERT_EQ(0, RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + dir.File("pub.pem") +
                              " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.File("plain"),
                          &strCipher));
  KxQiSvrCryptTool tool;
  EXPECT_EQ(strPlain, tool.rsaPrivateDecrypt(strCipher, s_strPrivate));
  // Our private-key "encryption" is a PKCS#1 type-1 block the tool recovers.
  ASSERT_TRUE(
      testsupport::WriteFile(dir.File("signed"), tool.rsaPrivateEncrypt(strPlain, s_strPrivate)));
  std::string strRecovered;
  ASSERT_EQ(0, RunCommand("openssl pkeyutl -verifyrecover -pubin -inkey " + dir.File("pub.pem") +
                              " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.File("signed"),
                          &strRecovered));
  EXPECT_EQ(strPlain, strRecovered);
  // And our public-key encryption decrypts in the tool.
  ASSERT_TRUE(
      testsupport::WriteFile(dir.File("enc"), tool.rsaPublicEncrypt(strPlain, s_strPublic)));
  std::string strDecrypted;
  ASSERT_EQ(0, RunCommand("openssl pkeyutl -decrypt -inkey " + dir.File("priv.pem") +
                              " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.File("enc"),
                          &strDecrypted));
  EXPECT_EQ(strPlain, strDecrypted);
}

TEST_F(RsaTest, UnreadableKeysGiveEmptyResults) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::string strEc, strEncrypted;
  ASSERT_EQ(0, RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null",
                          &strEc));
  ASSERT_EQ(0, RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"
                          " -aes-128-cbc -pass pass:secret 2>/dev/null",
                          &strEncrypted));
  std::string strBrokenPublic = s_strPublic;
  strBrokenPublic[40] = strBrokenPublic[40] == 'A' ? 'B' : 'A';
  struct Case {
    const char* szName;
    std::string strPublic, strPrivate;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"not PEM", "hello", "hello"},
      {"header only", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
       "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n"},
      {"damaged body", strBrokenPublic, s_strPrivate.substr(0, s_strPrivate.size() / 2)},
      {"forms swapped", s_strPrivate, s_strPublic},
      {"not RSA", "", strEc},
      {"pass phrase needed", "", strEncrypted},
  };
  const std::string strBlock(128, '\x05');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    KxQiSvrCryptTool tool;
    EXPECT_EQ("", tool.rsaPublicEncrypt("data", c.strPublic));
    EXPECT_EQ("", tool.rsaPublicDecrypt(strBlock, c.strPublic));
    EXPECT_EQ("", tool.rsaPrivateEncrypt("data", c.strPrivate));
    EXPECT_EQ("", tool.rsaPrivateDecrypt(strBlock, c.strPrivate));
  }
}

}  // namespace
