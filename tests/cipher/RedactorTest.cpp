// The privacy switches: which JSON values are rewritten, into what, and what stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cipher/Redactor.h"
#include "support/FileHelpers.h"

namespace {

// A fixed salt, so every expected token below can be computed again by Token and Host, and in the
// first test by the openssl tool. Changing it changes every token but no case's outcome.
const char kSalt[] = "3f1c9a0e5b7d2468ace0135798badcfe";

// Expected user values are built through this helper rather than written out, so the cases hold
// whatever digest the salt gives.
std::string Token(const std::string& strName) { return CRedactor::UserToken(kSalt, strName); }

// Apply works on WideText, so the helper converts from UTF-8 and back at both ends. Cases can then
// be written as byte strings, with non-ASCII text spelled out in UTF-8 escapes.
std::string Apply(const CRedactor& redactor, const std::string& strText) {
  return redactor.Apply(WideText::FromUtf8(strText)).ToUtf8String();
}

// A token is "u-" for a user or "h-" for a host, followed by the first 16 hex characters of the
// HMAC-SHA256 digest of the lower-cased name, keyed by the salt. Both prefixes share one digest,
// so host and user tokens of a name differ only in the prefix.
TEST(RedactorTest, TokenIsTheSaltedHmacOfTheNameInSmallLetters) {
  // The reference is the openssl command-line tool, not our own code.
  struct Case {
    // strName is what the redactor is given; strFolded is the lower-case form, in UTF-8, that the
    // tool is made to hash.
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
  // A case without case letters must come out unchanged by folding. The accented case checks that
  // folding reaches beyond ASCII.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strName);
    // printf %s writes the folded name with no trailing newline, so the digest covers exactly its
    // bytes. The -r switch puts the hex digest first on the line, so its first 16 characters are
    // digest characters. Name and salt are pasted inside single quotes, which holds only while no
    // case contains a quote.
    const std::string strDigest = testsupport::CommandOutput(
        "printf %s '" + c.strFolded + "' | openssl dgst -sha256 -hmac '" + kSalt + "' -r");
    // Stops the case before substr runs on a short or empty output, for example when the command
    // prints nothing.
    ASSERT_GE(strDigest.size(), 16u) << strDigest;
    EXPECT_EQ("u-" + strDigest.substr(0, 16), Token(c.strName));
    EXPECT_EQ("h-" + strDigest.substr(0, 16), CRedactor::HostToken(kSalt, c.strName));
  }
  // Spellings that differ only in case share one token, while another salt or a single changed
  // letter gives a different one.
  EXPECT_EQ(Token("Alice"), Token("ALICE"));
  EXPECT_NE(Token("alice"), CRedactor::UserToken("another salt", "alice"));
  EXPECT_NE(Token("alice"), Token("alicf"));
}

TEST(RedactorTest, RewritesTheMembersEachSwitchCovers) {
  // The two booleans are the path switch and the user switch, in that order: pathsOnly rewrites
  // only path values and usersOnly only user values in the cases below.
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
    // All cases share one EXPECT, so the case name labels any failure.
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strOut, Apply(*c.pRedactor, c.strIn));
  }
}

// The second pass runs on the same redactor, which lets through the tokens it made itself. A
// redactor with a memory of its own would tokenise them again, as the test of tokens the filter
// made shows.
TEST(RedactorTest, ApplyingTwiceChangesNothingMore) {
  const CRedactor both(true, true, kSalt);
  // Extra holds JSON as a string, so the UserAccount inside must be tokenised as well; the find
  // for Token("x") checks this.
  const std::string strOnce = Apply(
      both, R"({"UserName":"alice","FileName":"/a/b.dwg","Extra":"{\"UserAccount\":\"x\"}"})");
  EXPECT_EQ(strOnce, Apply(both, strOnce));
  EXPECT_NE(std::string::npos, strOnce.find(Token("alice")));
  EXPECT_NE(std::string::npos, strOnce.find(Token("x")));
}

TEST(RedactorTest, SwitchedOffChangesNothing) {
  const std::string strText = R"({"UserName":"alice","FileName":"/a/b.dwg"})";
  // A default-constructed redactor is inactive. One with both switches off returns the text as
  // given, even when it has a salt.
  EXPECT_FALSE(CRedactor().IsActive());
  EXPECT_EQ(strText, Apply(CRedactor(), strText));
  EXPECT_EQ(strText, Apply(CRedactor(false, false, kSalt), strText));
}

TEST(RedactorTest, SaltsAreRandomHex) {
  const std::string a = CRedactor::MakeSalt();
  const std::string b = CRedactor::MakeSalt();
  // 64 lower-case hex characters. Two calls differing is the only randomness check made here.
  EXPECT_EQ(64u, a.size());
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef"));
  EXPECT_NE(a, b);
}

// CutPathRuns replaces each absolute path run in raw text with its last component. As the cases
// show, a run may start at a slash after a blank, bracket or colon; at a network root written with
// either slash or with doubled backslashes; at a drive letter; at "~/"; or at a file URL in any
// case. A run needs at least two components, so relative paths, fractions, words like and/or, and
// "/tmp" stay as they are. A run ends at a quote, and the text after its last separator stays.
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
    // CutPathRuns returns a plain wide string; wrapping it in WideText turns it back into UTF-8
    // for the comparison.
    EXPECT_EQ(c.strOut,
              WideText(CRedactor::CutPathRuns(WideText::FromUtf8(c.strIn).str())).ToUtf8String());
  }
}

// A filter whose memory knows one user, her home folder and her machine, as the service's
// would after seeing her user record.
struct KnownUser {
  // Every redactor that Make returns holds this same memory, so a token one of them makes is known
  // to the others.
  std::shared_ptr<CRedactionMemory> pMemory = std::make_shared<CRedactionMemory>();
  KnownUser() {
    pMemory->NoteUserValue(L"CORP\\lea.moreau");  // gives "lea.moreau" as well
    pMemory->NoteUserValue(L"jo");                // short: whole values only
    // Stored without its trailing slash, as the memory test below shows for /home/ann/. With only
    // the user switch on, the folder becomes one token while the rest of the path stays.
    pMemory->NoteHomeFolder(L"/home/lea.moreau/");
    // Host names get "h-" tokens and are matched whatever their case; "ws-lea" in deviceName is
    // found.
    pMemory->NoteHostName(L"WS-LEA");
  }
  CRedactor Make(bool blnPaths, bool blnUsers) const {
    // Switch order: paths first, then users.
    return CRedactor(blnPaths, blnUsers, kSalt, pMemory);
  }
};

std::string Filter(const CRedactor& redactor, const std::string& strPayload) {
  std::string strOut;
  // FilterPayload returns false when it leaves the payload as it is and then does not write
  // strOut, so the helper falls back to the input.
  return redactor.FilterPayload(strPayload, strOut) ? strOut : strPayload;
}

std::string Host(const std::string& strName) { return CRedactor::HostToken(kSalt, strName); }

// The payload is an array of records. The record's own members (type, product, label) stay even
// when they hold known names or paths. deviceName gets a host token. Everything under extra is
// filtered.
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
  // Under extra, user members such as Author, Login or Mail are matched in any case, and their
  // whole values are tokenised, including arrays of them. Known names are found in free text only
  // at word boundaries: letters bind, while an apostrophe, hyphen or underscore does not, so
  // "xlea.moreau" stays. A short name such as "jo" is replaced only as a whole value, never inside
  // a sentence. dumpGzipData is left alone at any depth. An extra that is not JSON is cut and
  // tokenised as free text. A token-shaped value this filter did not make is hashed again.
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
    // The case name tells which of the many payloads failed.
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strOut, Filter(*c.pRedactor, c.strIn));
  }
}

// A token passes unchanged only when the memory behind the filter recorded making it. Upload and
// log filters that share one memory therefore agree, while a filter with a fresh memory hashes the
// token again, giving a token of a token.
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

// With both switches off, FilterPayload returns false and strOut keeps its earlier value. The
// caller then sends its own payload, with nothing copied.
TEST(RedactorTest, SwitchedOffPayloadIsNotEvenCopied) {
  const KnownUser user;
  std::string strOut = "untouched";
  EXPECT_FALSE(
      user.Make(false, false)
          .FilterPayload(R"([{"extra":{"UserName":"lea.moreau","FileName":"/a/b/c"}}])", strOut));
  EXPECT_EQ("untouched", strOut);
}

// CollectUserValues walks JSON at any depth, including JSON held in a string value, and gathers
// the string values of user members whatever their case, each array element separately. Other
// members and text that is not JSON give nothing.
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
    // Vectors are compared, so the values must come back in document order.
    EXPECT_EQ(c.vecOut, CRedactor::CollectUserValues(WideText::FromUtf8(c.strIn)));
  }
}

// A domain account keeps both its whole folded form and the part after the backslash, and an "ann"
// part is kept as well. "ab" is too short for the automaton and goes to mapShortUsers, which is
// used for whole-value matching. A value one past kMaxValueChars, the root folder and a relative
// folder are all refused.
TEST(RedactorTest, MemoryKeepsNamePartsAndRefusesWhatWouldMatchTooMuch) {
  CRedactionMemory memory;
  memory.NoteUserValue(L"CORP\\Lea.Moreau");
  memory.NoteUserValue(L"ann@corp.example");
  memory.NoteUserValue(L"ab");
  memory.NoteUserValue(std::wstring(CRedactionMemory::kMaxValueChars + 1, L'x'));
  memory.NoteHomeFolder(L"/");
  memory.NoteHomeFolder(L"relative/home");
  memory.NoteHomeFolder(L"/home/ann/");
  // The snapshot is shared. Until a name is added, GetSnapshot returns the same pointer, so
  // comparing pointers tells whether anything changed.
  const auto pSnapshot = memory.GetSnapshot();
  std::vector<std::wstring> vecNames;
  ASSERT_NE(nullptr, pSnapshot->pBase);
  EXPECT_EQ(nullptr, pSnapshot->pRecent) << "a first snapshot puts every name in one automaton";
  for (const auto& name : pSnapshot->pBase->vecNames) vecNames.push_back(name.strFolded);
  // Sorted because the order of names inside the automaton is not part of the contract.
  std::sort(vecNames.begin(), vecNames.end());
  EXPECT_EQ((std::vector<std::wstring>{L"/home/ann", L"ann", L"ann@corp.example",
                                       L"corp\\lea.moreau", L"lea.moreau"}),
            vecNames);
  EXPECT_EQ(1u, pSnapshot->mapShortUsers.count(L"ab"));
  EXPECT_EQ(pSnapshot, memory.GetSnapshot()) << "the same snapshot until a name is added";
  // Noting a host name also counts as adding a name, so a new snapshot follows.
  memory.NoteHostName(L"pc");
  EXPECT_NE(pSnapshot, memory.GetSnapshot());
}

}  // namespace

namespace {

// Every spelling a host may use for names the memory knows, in free text of a payload's
// "extra" and in a log line: the known spelling's token must replace it, and no other
// text may change.
TEST(RedactorTest, KnownNamesAreFoundInEverySpelling) {
  // The memory holds an accented full name, an account, and names from scripts whose case mapping
  // is special.
  auto pMemory = std::make_shared<CRedactionMemory>();
  pMemory->NoteUserValue(L"L\u00e9a Moreau");           // composed accent
  pMemory->NoteUserValue(L"lmoreau");                   // an account
  pMemory->NoteUserValue(L"I\u015f\u0131k \u00c7a\u011fr\u0131");  // Turkish
  pMemory->NoteUserValue(L"Nguy\u1ec5n V\u0103n \u0110\u1ee9c");    // Vietnamese
  pMemory->NoteUserValue(L"\u03a3\u03c9\u03ba\u03c1\u03ac\u03c4\u03b7\u03c2");  // Greek, final sigma
  const CRedactor both(true, true, kSalt, pMemory);
  // Each expected token is the hash of the spelling that was noted (UTF-8 of the value at 340),
  // not of the spelling seen, so every variant must map to that one token.
  const std::string strLea = Token("L\xC3\xA9" "a Moreau");
  const std::string strAccount = Token("lmoreau");
  const std::string strGreek = Token("\xCF\x83\xCF\x89\xCE\xBA\xCF\x81\xCE\xAC\xCF\x84\xCE\xB7\xCF\x82");
  struct Case {
    const char* szName;
    std::string strIn, strOut;  // one free-text value
  };
  const Case cases[] = {
      {"decomposed accent (NFD)", "by Le\xCC\x81" "a Moreau", "by " + strLea},
      {"no-break space inside", "by L\xC3\xA9" "a\xC2\xA0Moreau", "by " + strLea},
      {"narrow no-break space and capitals", "by L\xC3\x89" "A\xE2\x80\xAFMOREAU", "by " + strLea},
      {"accent dropped", "by Lea Moreau", "by " + strLea},
      {"zero-width space inside", "by L\xC3\xA9" "a Mor\xE2\x80\x8B" "eau", "by " + strLea},
      {"full-width letters", "by \xEF\xBC\xAC\xEF\xBD\x8D\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x81\xEF\xBD\x95",
       "by " + strAccount},
      {"Turkish capitals", "by I\xC5\x9EIK \xC3\x87" "A\xC4\x9ER" "I",
       "by " + Token("I\xC5\x9F\xC4\xB1k \xC3\x87" "a\xC4\x9Fr\xC4\xB1")},
      {"Turkish dotted capital", "by \xC4\xB0\xC5\x9F\xC4\xB1k", "by " + Token("I\xC5\x9F\xC4\xB1k")},
      {"Vietnamese capitals", "by NGUY\xE1\xBB\x84N V\xC4\x82N \xC4\x90\xE1\xBB\xA8" "C",
       "by " + Token("Nguy\xE1\xBB\x85n V\xC4\x83n \xC4\x91\xE1\xBB\xA9" "c")},
      {"Greek capitals with and without accent",
       "\xCE\xA3\xCE\xA9\xCE\x9A\xCE\xA1\xCE\x86\xCE\xA4\xCE\x97\xCE\xA3 / \xCE\xA3\xCE\xA9\xCE\x9A\xCE\xA1\xCE\x91\xCE\xA4\xCE\x97\xCE\xA3",
       strGreek + " / " + strGreek},
      {"\\u escapes written as text", "\\u002FUsers\\u002Flmoreau\\u002FSecret\\u002Fplan.dwg",
       "plan.dwg"},
      {"\\u escapes around a name only", "user\\u003Almoreau\\u0021", "user:" + strAccount + "!"},
      {"percent-encoded path", "open?f=%2FUsers%2Flmoreau%2FSecret%2Fa.dwg", "open?f=a.dwg"},
      {"percent-encoded name parts", "login?u=L%C3%A9a%2EMoreau&x=1",
       "login?u=" + Token("l\xC3\xA9" "a") + "." + Token("moreau") + "&x=1"},
      {"percent-encoding twice", "f=%252FUsers%252Flmoreau%252Fa.dwg", "f=a.dwg"},
      {"~account path", "opened ~lmoreau/Secret/file.dwg", "opened file.dwg"},
      {"~account path, one component", "opened ~lmoreau/file.dwg", "opened file.dwg"},
      {"drive-relative path", "opened D:Secret\\Plans\\file.dwg", "opened file.dwg"},
      {"a full name's given name alone", "L\xC3\xA9" "a", Token("l\xC3\xA9" "a")},
      {"family, given", "Moreau, L\xC3\xA9" "a", Token("moreau") + ", " + Token("l\xC3\xA9" "a")},
      {"name glued to digits", "lmoreau2024.dwg", strAccount + "2024.dwg"},
      {"digits before the name", "2024lmoreau", "2024" + strAccount},
      {"letters bind the name", "lmoreaux xlmoreau", "lmoreaux xlmoreau"},
      {"an escape that decodes to nothing known stays as written", "100%25 \\u0041BC",
       "100%25 \\u0041BC"},
  };
  // The JSON form of a text: every backslash doubled (no case holds a quote).
  auto json = [](const std::string& str) {
    std::string strOut;
    for (char ch : str) strOut += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    return strOut;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    // Each case runs twice: once as a string under extra in a payload, and once as a log line
    // through Apply. Both must give the same text.
    EXPECT_EQ(R"([{"extra":{"Note":")" + json(c.strOut) + R"("}}])",
              Filter(both, R"([{"extra":{"Note":")" + json(c.strIn) + R"("}}])"));
    EXPECT_EQ("line: " + c.strOut, Apply(both, "line: " + c.strIn));
  }
}

// Under extra, member names are filtered like values: paths are cut and known names tokenised. A
// user member keeps its own name so the claim stays readable. Members of the record itself stay,
// even when named after a user.
TEST(RedactorTest, HostMemberNamesAreFilteredButRecordMembersAndClaimsStay) {
  const KnownUser user;
  const CRedactor both = user.Make(true, true);
  const std::string strLea = Token("lea.moreau");
  struct Case {
    const char* szName;
    std::string strIn, strOut;
  };
  const Case cases[] = {
      {"a path as a member name",
       R"([{"extra":{"RecentFiles":{"/Users/lea.moreau/Secret/a.dwg":3,"C:\\x\\b.dwg":1}}}])",
       R"([{"extra":{"RecentFiles":{"a.dwg":3,"b.dwg":1}}}])"},
      {"a name as a member name", R"([{"extra":{"Seats":{"lea.moreau":2}}}])",
       R"([{"extra":{"Seats":{")" + strLea + R"(":2}}}])"},
      {"a user member keeps its claim", R"([{"extra":{"UserName":"lea.moreau"}}])",
       R"([{"extra":{"UserName":")" + strLea + R"("}}])"},
      {"record members stay", R"([{"lea.moreau":"x","extra":{}}])",
       R"([{"lea.moreau":"x","extra":{}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strOut, Filter(both, c.strIn));
  }
}

// The crash context the store composes ("BreakDownLastOps", "BreakDownLastCmd") is text in
// the record's "extra" like any other: the spellings that leaked there are masked.
TEST(RedactorTest, CrashContextIsFilteredInEverySpelling) {
  // Only the two names are noted; the account in "~lmoreau/x/y.dwg" is not, yet the path is still
  // cut as a ~account path.
  auto pMemory = std::make_shared<CRedactionMemory>();
  pMemory->NoteUserValue(L"L\u00e9a Moreau");
  pMemory->NoteUserValue(L"\u03a3\u03c9\u03ba\u03c1\u03ac\u03c4\u03b7\u03c2");
  const CRedactor both(true, true, kSalt, pMemory);
  const std::string strIn =
      "[{\"type\":\"error\",\"extra\":{\"BreakDownLastOps\":\"SAVE_Le\xCC\x81" "a Moreau-"
      "EXPORT_\xCE\xA3\xCE\xA9\xCE\x9A\xCE\xA1\xCE\x86\xCE\xA4\xCE\x97\xCE\xA3\","
      "\"BreakDownLastCmd\":\"OPEN ~lmoreau/x/y.dwg\"}}]";
  // The crash context spells the names in other forms, decomposed and in capitals, joined by
  // underscore and hyphen, yet each part gets the noted spelling's token.
  const std::string strOut = Filter(both, strIn);
  EXPECT_EQ("[{\"type\":\"error\",\"extra\":{\"BreakDownLastOps\":\"SAVE_" +
                Token("L\xC3\xA9" "a Moreau") + "-EXPORT_" +
                Token("\xCF\x83\xCF\x89\xCE\xBA\xCF\x81\xCE\xAC\xCF\x84\xCE\xB7\xCF\x82") +
                "\",\"BreakDownLastCmd\":\"OPEN y.dwg\"}}]",
            strOut);
}

// The memory keeps kMaxNames user names, with the least recently noted dropped first. Host names
// are held outside that count.
TEST(RedactorTest, MemoryKeepsTheMostRecentNamesAndNeverTheLocalUsers) {
  CRedactionMemory memory;
  memory.NoteHostName(L"ws-pinned");
  // With kMaxNames = k, the noting order is user0x to user(k-1)x, then user0x again, then user(k)x
  // to user(k+9)x. Keeping the k most recent drops user1x through user10x.
  for (size_t i = 0; i < CRedactionMemory::kMaxNames + 10; ++i) {
    // The first name noted again when the memory is full: the most recent then, kept.
    if (i == CRedactionMemory::kMaxNames) memory.NoteUserValue(L"user0x");
    memory.NoteUserValue(L"user" + std::to_wstring(i) + L"x");
  }
  const std::vector<CRedactionMemory::Name> vecNames = memory.GetNames();
  // k user names plus the pinned host name.
  EXPECT_EQ(CRedactionMemory::kMaxNames + 1, vecNames.size());
  auto kept = [&](const std::wstring& strName) {
    for (const auto& name : vecNames) {
      if (name.strFolded == strName) return true;
    }
    return false;
  };
  EXPECT_TRUE(kept(L"ws-pinned")) << "the host name is never dropped";
  EXPECT_TRUE(kept(L"user0x")) << "noted again after the others";
  EXPECT_FALSE(kept(L"user1x")) << "the least recent goes first";
  EXPECT_TRUE(kept(L"user" + std::to_wstring(CRedactionMemory::kMaxNames + 9) + L"x"));
  // Whatever automata the snapshot holds, every kept name is found, old and new.
  const CRedactor users(false, true, kSalt, std::shared_ptr<CRedactionMemory>(
                                                 &memory, [](CRedactionMemory*) {}));
  // Names from both ends of the noting order, and the host, must be found whichever automaton
  // holds them.
  for (const wchar_t* szName : {L"user0x", L"user4000x", L"ws-pinned"}) {
    const std::string strName = WideText(szName).ToUtf8String();
    EXPECT_EQ("by " + (strName == "ws-pinned" ? Host(strName) : Token(strName)),
              Apply(users, "by " + strName));
  }
}

TEST(RedactorTest, NamesNotedBetweenSnapshotsAreFoundAtOnce) {
  // One name at a time, each followed by a filtered line: the small automaton of recent
  // names carries them until the large one is built again.
  auto pMemory = std::make_shared<CRedactionMemory>();
  const CRedactor users(false, true, kSalt, pMemory);
  // Three times kMaxRecentNames, so the loop runs well past what the recent automaton is sized to
  // hold.
  for (int i = 0; i < static_cast<int>(CRedactionMemory::kMaxRecentNames) * 3; ++i) {
    const std::string strName = "name" + std::to_string(i) + "q";
    pMemory->NoteUserValue(WideText::FromUtf8(strName).str());
    // Each line holds the newest name and the first one, so after every note both a new and an old
    // name must be found. ASSERT stops at the first failure, and the streamed i tells which note
    // it was.
    ASSERT_EQ("a " + Token(strName) + " b " + Token("name0q"),
              Apply(users, "a " + strName + " b name0q"))
        << i;
  }
}

}  // namespace
