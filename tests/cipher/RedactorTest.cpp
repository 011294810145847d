// The privacy switches: which JSON values are rewritten, into what, and what stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cipher/Redactor.h"
#include "support/FileHelpers.h"

namespace {

const char kSalt[] = "3f1c9a0e5b7d2468ace0135798badcfe";

std::string Token(const std::string& strName) { return CRedactor::UserToken(kSalt, strName); }

std::string Apply(const CRedactor& redactor, const std::string& strText) {
  return redactor.Apply(WideText::FromUtf8(strText)).ToUtf8String();
}

TEST(RedactorTest, TokenIsTheSaltedHmacOfTheNameInSmallLetters) {
  // The reference is the openssl command-line tool, not our own code.
  struct Case {
    std::string strName, strFolded;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"Bob Meier", "bob meier"},
      {"\xE5\xBC\xA0\xE4\xB8\x89", "\xE5\xBC\xA0\xE4\xB8\x89"},  // no case: unchanged
      {"L\xC3\x89"
       "A \xC3\x96ZT\xC3\x9CRK",
       "l\xC3\xA9"
       "a \xC3\xB6zt\xC3\xBCrk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strName);
    const std::string strDigest = testsupport::CommandOutput(
        "printf %s '" + c.strFolded + "' | openssl dgst -sha256 -hmac '" + kSalt + "' -r");
    ASSERT_GE(strDigest.size(), 16u) << strDigest;
    EXPECT_EQ("u-" + strDigest.substr(0, 16), Token(c.strName));
    EXPECT_EQ("h-" + strDigest.substr(0, 16), CRedactor::HostToken(kSalt, c.strName));
  }
  EXPECT_EQ(Token("Alice"), Token("ALICE"));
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

TEST(RedactorTest, CutsEveryKindOfPathRunToItsLastComponent) {
  struct Case {
    const char* szName;
    std::string strIn, strOut;
  };
  const Case cases[] = {
      {"POSIX path in free text", "opened /Users/lea.moreau/Secret/plan.dwg", "opened plan.dwg"},
      {"network path with forward slashes", "-INSERT //fs01/home/lea.moreau/blocks/door.dwg",
       "-INSERT door.dwg"},
      {"network path with backslashes", "\\\\fs01\\home\\lea\\x.dwg", "x.dwg"},
      {"network path with both slashes", "at \\\\fs01/home\\lea/x.dwg", "at x.dwg"},
      {"stored form: every backslash doubled", "\\\\\\\\fs01\\\\home\\\\x.dwg", "x.dwg"},
      {"file URL", "file:///Users/lea.moreau/a%20b.dwg", "a%20b.dwg"},
      {"file URL in capitals with a host", "see FILE://server/share/Plan.DWG now",
       "see Plan.DWG now"},
      {"drive path with blanks and Unicode",
       "C:\\Users\\lea\\Meine Pl\xC3\xA4ne\\Grundri\xC3\x9F 2.dwg ge\xC3\xB6"
       "ffnet",
       "Grundri\xC3\x9F 2.dwg ge\xC3\xB6"
       "ffnet"},
      {"drive path with forward slashes", "D:/q/d.dwg", "d.dwg"},
      {"home-relative path", "~/f.dwg", "f.dwg"},
      {"two paths in a row", "copy /a/b/c.dwg /d/e/f.dwg", "copy c.dwg f.dwg"},
      {"path in brackets", "(see /srv/data/x.dwg)", "(see x.dwg)"},
      {"prose after the path is kept", "saved /a/b/c.dwg then went to lunch at 12/30",
       "saved c.dwg then went to lunch at 12/30"},
      {"quote ends a run", "\"/a/b/c\" done", "\"c\" done"},
      {"after a colon", "path:/etc/x/passwd", "path:passwd"},
      {"Unicode folders",
       "/home/lea/\xC3\x9C"
       "bersicht/Geb\xC3\xA4ude 1.dwg",
       "Geb\xC3\xA4ude 1.dwg"},
      // Not paths: relative, one component, fractions, words with slashes.
      {"relative", "a/b", "a/b"},
      {"fraction", "1/2 and 3/4", "1/2 and 3/4"},
      {"and/or", "and/or km/h", "and/or km/h"},
      {"one component", "/tmp", "/tmp"},
      {"no text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strOut,
              WideText(CRedactor::CutPathRuns(WideText::FromUtf8(c.strIn).str())).ToUtf8String());
  }
}

// A filter whose memory knows one user, her home folder and her machine, as the service's
// would after seeing her user record.
struct KnownUser {
  std::shared_ptr<CRedactionMemory> pMemory = std::make_shared<CRedactionMemory>();
  KnownUser() {
    pMemory->NoteUserValue(L"CORP\\lea.moreau");  // gives "lea.moreau" as well
    pMemory->NoteUserValue(L"jo");                // short: whole values only
    pMemory->NoteHomeFolder(L"/home/lea.moreau/");
    pMemory->NoteHostName(L"WS-LEA");
  }
  CRedactor Make(bool blnPaths, bool blnUsers) const {
    return CRedactor(blnPaths, blnUsers, kSalt, pMemory);
  }
};

std::string Filter(const CRedactor& redactor, const std::string& strPayload) {
  std::string strOut;
  return redactor.FilterPayload(strPayload, strOut) ? strOut : strPayload;
}

std::string Host(const std::string& strName) { return CRedactor::HostToken(kSalt, strName); }

TEST(RedactorTest, FiltersEveryHostValueOfAPayloadAndNoOwnMember) {
  const KnownUser user;
  const CRedactor both = user.Make(true, true);
  const CRedactor pathsOnly = user.Make(true, false);
  const CRedactor usersOnly = user.Make(false, true);
  const std::string strLea = Token("lea.moreau");
  struct Case {
    const char* szName;
    const CRedactor* pRedactor;
    std::string strIn, strOut;
  };
  const Case cases[] = {
      {"own members stay, deviceName and extra do not", &both,
       R"([{"type":"event","product":"lea.moreau CAD","label":"/a/b/c","deviceName":"ws-lea","extra":{"UserName":"Lea.Moreau"}}])",
       R"([{"type":"event","product":"lea.moreau CAD","label":"/a/b/c","deviceName":")" +
           Host("ws-lea") + R"(","extra":{"UserName":")" + strLea + R"("}}])"},
      {"every user member in any case", &both,
       R"([{"extra":{"userName":"x1","useraccount":"y1","EMAIL":"a@b.c","LoginName":"CORP\\lea.moreau","HomeDir":"/home/z","Owner":"o1","Author":"a1","Mail":"m1","Login":"l1","Account":"ac1"}}])",
       R"([{"extra":{"userName":")" + Token("x1") + R"(","useraccount":")" + Token("y1") +
           R"(","EMAIL":")" + Token("a@b.c") + R"(","LoginName":")" + Token("CORP\\lea.moreau") +
           R"(","HomeDir":")" + Token("/home/z") + R"(","Owner":")" + Token("o1") +
           R"(","Author":")" + Token("a1") + R"(","Mail":")" + Token("m1") + R"(","Login":")" +
           Token("l1") + R"(","Account":")" + Token("ac1") + R"("}}])"},
      {"a value shaped like a token is tokenised again", &both,
       R"([{"extra":{"UserName":"u-0123456789abcdef"}}])",
       R"([{"extra":{"UserName":")" + Token("u-0123456789abcdef") + R"("}}])"},
      {"arrays under a user member and names inside other arrays", &both,
       R"([{"extra":{"Author":["ann",{"x":"bob"}],"Groups":["LEA.MOREAU","cad"]}}])",
       R"([{"extra":{"Author":[")" + Token("ann") + R"(",{"x":")" + Token("bob") +
           R"("}],"Groups":[")" + strLea + R"(","cad"]}}])"},
      {"three levels deep, mixed case", &both,
       R"([{"extra":{"a":{"b":{"c":"opened /home/x/y/plan.dwg by Lea.MOREAU"}}}}])",
       R"([{"extra":{"a":{"b":{"c":"opened plan.dwg by )" + strLea + R"("}}}}])"},
      {"word boundaries", &both,
       R"([{"extra":{"Note":"lea.moreaux xlea.moreau lea.moreau's-ws-lea_2"}}])",
       R"([{"extra":{"Note":"lea.moreaux xlea.moreau )" + strLea + "'s-" + Host("ws-lea") +
           R"(_2"}}])"},
      {"a name inside a command name", &both,
       R"([{"extra":{"BreakDownLastCmd":"EXPORT-LEA.MOREAU","CommandName":"CORP\\lea.moreau_LISP"}}])",
       R"([{"extra":{"BreakDownLastCmd":"EXPORT-)" + strLea + R"(","CommandName":")" +
           Token("corp\\lea.moreau") + R"(_LISP"}}])"},
      {"a short name only as a whole value", &both,
       R"([{"extra":{"Note":"JO","Other":"jo is here","List":["jo"]}}])",
       R"([{"extra":{"Note":")" + Token("jo") + R"(","Other":"jo is here","List":[")" +
           Token("jo") + R"("]}}])"},
      {"the dump is never touched", &both,
       R"([{"dumpGzipData":"H4sI/home/a/b","extra":{"dumpGzipData":"/c/d/e"}}])",
       R"([{"dumpGzipData":"H4sI/home/a/b","extra":{"dumpGzipData":"/c/d/e"}}])"},
      {"extra that is not JSON is free text", &both,
       R"([{"type":"error","extra":opened /home/lea.moreau/a/b.dwg, lea.moreau}])",
       R"([{"type":"error","extra":opened b.dwg, )" + strLea + R"(}])"},
      {"a string holding JSON", &both,
       R"([{"extra":{"MsgData":"{\"DwgFileName\":\"/p/q.dwg\",\"Login\":\"lea\"}"}}])",
       R"([{"extra":{"MsgData":"{\"DwgFileName\":\"q.dwg\",\"Login\":\")" + Token("lea") +
           R"(\"}"}}])"},
      {"numbers and literals stay", &both, R"([{"extra":{"n":-1.5e3,"b":true,"z":null}}])",
       R"([{"extra":{"n":-1.5e3,"b":true,"z":null}}])"},
      {"paths only: names and host stay", &pathsOnly,
       R"([{"deviceName":"ws-lea","extra":{"UserName":"lea","FileName":"C:\\a\\b.dwg","Note":"lea.moreau"}}])",
       R"([{"deviceName":"ws-lea","extra":{"UserName":"lea","FileName":"b.dwg","Note":"lea.moreau"}}])"},
      {"users only: the home folder and names, not the path", &usersOnly,
       R"([{"extra":{"FileName":"/home/lea.moreau/x/b.dwg","Note":"/srv/lea.moreau/c"}}])",
       R"([{"extra":{"FileName":")" + Token("/home/lea.moreau") + R"(/x/b.dwg","Note":"/srv/)" +
           strLea + R"(/c"}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strOut, Filter(*c.pRedactor, c.strIn));
  }
}

TEST(RedactorTest, OnlyTokensTheFilterMadePassUnchanged) {
  const KnownUser user;
  const CRedactor both = user.Make(true, true);
  const std::string strOnce = Filter(both, R"([{"extra":{"UserName":"lea"}}])");
  EXPECT_EQ(R"([{"extra":{"UserName":")" + Token("lea") + R"("}}])", strOnce);
  EXPECT_EQ(strOnce, Filter(both, strOnce)) << "a token it made passes";
  // The log's filter shares the memory: the token the upload made passes there too.
  const CRedactor logFilter = user.Make(true, true);
  EXPECT_EQ(WideText::FromUtf8(strOnce), logFilter.Apply(WideText::FromUtf8(strOnce)));
  // A filter with a memory of its own never made it: tokenised again.
  const CRedactor other(true, true, kSalt);
  EXPECT_NE(strOnce, Filter(other, strOnce));
}

TEST(RedactorTest, SwitchedOffPayloadIsNotEvenCopied) {
  const KnownUser user;
  std::string strOut = "untouched";
  EXPECT_FALSE(
      user.Make(false, false)
          .FilterPayload(R"([{"extra":{"UserName":"lea.moreau","FileName":"/a/b/c"}}])", strOut));
  EXPECT_EQ("untouched", strOut);
}

TEST(RedactorTest, CollectsTheValuesOfUserMembersAnywhere) {
  struct Case {
    const char* szName;
    std::string strIn;
    std::vector<std::wstring> vecOut;
  };
  const Case cases[] = {
      {"user record",
       R"({"MsgType":2,"MsgData":{"UserId":5,"UserName":"Ann","UserAccount":"CORP\\ann"}})",
       {L"Ann", L"CORP\\ann"}},
      {"any case, nested, arrays",
       R"({"a":{"LOGIN":"x","b":[{"email":"e@f"}],"Author":["p","q"]}})",
       {L"x", L"e@f", L"p", L"q"}},
      {"inside a string holding JSON", R"({"MsgData":"{\"Owner\":\"o\"}"})", {L"o"}},
      {"other members give nothing", R"({"FileName":"/a/b","Note":"lea"})", {}},
      {"not JSON", "lea.moreau", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.vecOut, CRedactor::CollectUserValues(WideText::FromUtf8(c.strIn)));
  }
}

TEST(RedactorTest, MemoryKeepsNamePartsAndRefusesWhatWouldMatchTooMuch) {
  CRedactionMemory memory;
  memory.NoteUserValue(L"CORP\\Lea.Moreau");
  memory.NoteUserValue(L"ann@corp.example");
  memory.NoteUserValue(L"ab");
  memory.NoteUserValue(std::wstring(CRedactionMemory::kMaxValueChars + 1, L'x'));
  memory.NoteHomeFolder(L"/");
  memory.NoteHomeFolder(L"relative/home");
  memory.NoteHomeFolder(L"/home/ann/");
  const auto pSnapshot = memory.GetSnapshot();
  std::vector<std::wstring> vecNames;
  ASSERT_NE(nullptr, pSnapshot->pBase);
  EXPECT_EQ(nullptr, pSnapshot->pRecent) << "a first snapshot puts every name in one automaton";
  for (const auto& name : pSnapshot->pBase->vecNames) vecNames.push_back(name.strFolded);
  std::sort(vecNames.begin(), vecNames.end());
  EXPECT_EQ((std::vector<std::wstring>{L"/home/ann", L"ann", L"ann@corp.example",
                                       L"corp\\lea.moreau", L"lea.moreau"}),
            vecNames);
  EXPECT_EQ(1u, pSnapshot->mapShortUsers.count(L"ab"));
  EXPECT_EQ(pSnapshot, memory.GetSnapshot()) << "the same snapshot until a name is added";
  memory.NoteHostName(L"pc");
  EXPECT_NE(pSnapshot, memory.GetSnapshot());
}

}  // namespace
