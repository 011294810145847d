// The privacy switches: which JSON values are rewritten, into what, and what stays.
#include <gtest/gtest.h>

#include <string>

#include "cipher/Redactor.h"
#include "support/FileHelpers.h"

namespace {

const char kSalt[] = "3f1c9a0e5b7d2468ace0135798badcfe";

std::string Token(const std::string& strName) { return CRedactor::UserToken(kSalt, strName); }

std::string Apply(const CRedactor& redactor, const std::string& strText) {
  return redactor.Apply(WideText::FromUtf8(strText)).ToUtf8String();
}

TEST(RedactorTest, TokenIsTheSaltedHmacOfTheName) {
  // The reference is the openssl command-line tool, not our own code.
  for (const std::string strName : {"alice", "Bob Meier", "\xE5\xBC\xA0\xE4\xB8\x89"}) {
    SCOPED_TRACE(strName);
    const std::string strDigest = testsupport::CommandOutput(
        "printf %s '" + strName + "' | openssl dgst -sha256 -hmac '" + kSalt + "' -r");
    ASSERT_GE(strDigest.size(), 16u) << strDigest;
    EXPECT_EQ("u-" + strDigest.substr(0, 16), Token(strName));
  }
  EXPECT_NE(Token("alice"), CRedactor::UserToken("another salt", "alice"));
  EXPECT_NE(Token("alice"), Token("alicf"));
}

TEST(RedactorTest, RewritesTheMembersEachSwitchCovers) {
  const CRedactor both(true, true, kSalt);
  const CRedactor pathsOnly(true, false, kSalt);
  const CRedactor usersOnly(false, true, kSalt);
  struct Case {
    const char* szName;
    const CRedactor* pRedactor;
    std::string strIn, strOut;
  };
  const Case cases[] = {
      {"file names of the path members", &pathsOnly,
       R"({"FileName":"/home/ann/plans/a.dwg","DwgFileName":"C:\\Users\\ann\\b.dwg","DumpFileName":"/tmp/x/app.1.dmp"})",
       R"({"FileName":"a.dwg","DwgFileName":"b.dwg","DumpFileName":"app.1.dmp"})"},
      {"other absolute paths anywhere in extra", &pathsOnly,
       R"({"Drawings":["/srv/p/c.dwg","D:/q/d.dwg","\\\\nas\\e.dwg","~/f.dwg"],"Note":"a/b"})",
       R"({"Drawings":["c.dwg","d.dwg","e.dwg","f.dwg"],"Note":"a/b"})"},
      {"user names and accounts", &usersOnly,
       R"({"UserId":7,"UserName":"alice","UserAccount":"alice@corp"})",
       R"({"UserId":7,"UserName":")" + Token("alice") + R"(","UserAccount":")" +
           Token("alice@corp") + R"("})"},
      {"users switch leaves paths", &usersOnly, R"({"FileName":"/a/b.dwg"})",
       R"({"FileName":"/a/b.dwg"})"},
      {"paths switch leaves users", &pathsOnly, R"({"UserName":"alice"})",
       R"({"UserName":"alice"})"},
      {"escaped names hash as their value", &usersOnly, R"({"UserName":"\u0061lice"})",
       R"({"UserName":")" + Token("alice") + R"("})"},
      {"a stored MsgData text is rewritten inside", &both,
       R"({"MsgType":4,"MsgData":"{\"DwgFileName\":\"/p/q.dwg\",\"UserName\":\"bob\"}"})",
       R"({"MsgType":4,"MsgData":"{\"DwgFileName\":\"q.dwg\",\"UserName\":\")" + Token("bob") +
           R"(\"}"})"},
      {"a log line quoting a message", &both,
       R"(SendDataToSrv origin request : [{"extra":{"FileName":"/a/b.dwg","UserName":"eve"}}])",
       R"(SendDataToSrv origin request : [{"extra":{"FileName":"b.dwg","UserName":")" +
           Token("eve") + R"("}}])"},
      {"empty and non-string values stay", &both,
       R"({"UserName":"","FileName":12,"UserAccount":null})",
       R"({"UserName":"","FileName":12,"UserAccount":null})"},
      {"a name member in a value position stays a value", &both, R"({"Names":["UserName","x"]})",
       R"({"Names":["UserName","x"]})"},
      {"text that is not JSON", &both, "insert into Users values('abc') \"unterminated",
       "insert into Users values('abc') \"unterminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strOut, Apply(*c.pRedactor, c.strIn));
  }
}

TEST(RedactorTest, ApplyingTwiceChangesNothingMore) {
  const CRedactor both(true, true, kSalt);
  const std::string strOnce = Apply(
      both, R"({"UserName":"alice","FileName":"/a/b.dwg","Extra":"{\"UserAccount\":\"x\"}"})");
  EXPECT_EQ(strOnce, Apply(both, strOnce));
  EXPECT_NE(std::string::npos, strOnce.find(Token("alice")));
  EXPECT_NE(std::string::npos, strOnce.find(Token("x")));
}

TEST(RedactorTest, SwitchedOffChangesNothing) {
  const std::string strText = R"({"UserName":"alice","FileName":"/a/b.dwg"})";
  EXPECT_FALSE(CRedactor().IsActive());
  EXPECT_EQ(strText, Apply(CRedactor(), strText));
  EXPECT_EQ(strText, Apply(CRedactor(false, false, kSalt), strText));
}

TEST(RedactorTest, SaltsAreRandomHex) {
  const std::string a = CRedactor::MakeSalt();
  const std::string b = CRedactor::MakeSalt();
  EXPECT_EQ(64u, a.size());
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef"));
  EXPECT_NE(a, b);
}

}  // namespace
