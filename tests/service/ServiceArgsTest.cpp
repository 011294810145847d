// The start-up argument string and the database folder built from it.
#include "service/ServiceArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ServiceArgsTest, FieldsAndDatabaseFolder) {
  struct Case {
    const char* szName;
    const wchar_t* szArgs;
    const wchar_t* szRoot;
    const wchar_t* szProduct;
    bool blnUpload;
    const wchar_t* szTag;
    const wchar_t* szFolder;  // below the data location "D"
  };
  const Case cases[] = {
      {"four fields", L"a;b;1;app", L"a", L"b", true, L"app", L"D/a/b/Logs"},
      {"empty product adds no level", L"a;;0;app;x", L"a", L"", false, L"app", L"D/a/Logs/x"},
      {"six fields", L"r;p;0;t;s1;s2", L"r", L"p", false, L"t", L"D/r/p/Logs/s1/s2"},
      {"beyond six ignored", L"r;p;0;t;s1;s2;s3", L"r", L"p", false, L"t", L"D/r/p/Logs/s1/s2"},
      {"trailing separator adds no field", L"a;b;1;t;", L"a", L"b", true, L"t", L"D/a/b/Logs"},
      {"fewer than four keeps defaults", L"a;b;1", L"", L"", false, L"KxQi", L"D/Logs"},
      {"blanks trimmed at both ends only", L"  a ;b;1;t  ", L"a ", L"b", true, L"t",
       L"D/a /b/Logs"},
      {"01 reads as 1", L"a;b;01;t", L"a", L"b", true, L"t", L"D/a/b/Logs"},
      {"1x reads as 1", L"a;b;1x;t", L"a", L"b", true, L"t", L"D/a/b/Logs"},
      {"blank and sign before 1", L"a;b; +1;t", L"a", L"b", true, L"t", L"D/a/b/Logs"},
      {"x1 is no number", L"a;b;x1;t", L"a", L"b", false, L"t", L"D/a/b/Logs"},
      {"2 is not 1", L"a;b;2;t", L"a", L"b", false, L"t", L"D/a/b/Logs"},
      {"empty fields count", L";;1;", L"", L"", false, L"KxQi", L"D/Logs"},
      {"only blanks", L"   ", L"", L"", false, L"KxQi", L"D/Logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const ServiceArgs args = ParseServiceArgs(c.szArgs);
    EXPECT_EQ(WideText(c.szRoot), args.strRootFolder);
    EXPECT_EQ(WideText(c.szProduct), args.strProductKey);
    EXPECT_EQ(c.blnUpload, args.blnUpload);
    EXPECT_EQ(WideText(c.szTag), args.strAppTag);
    EXPECT_EQ(WideText(c.szFolder), BuildDbFolder(L"D", args));
  }
}

TEST(ServiceArgsTest, ArgumentWordsAreJoinedWithSingleBlanks) {
  struct Case {
    const char* szName;
    std::vector<const char*> vecArgv;  // program name first
    const wchar_t* szJoined;
  };
  const Case cases[] = {
      {"no argument", {"logsysd"}, L""},
      {"one word", {"logsysd", "a;b;1;t"}, L"a;b;1;t"},
      {"two words", {"logsysd", "a", "b;c;1;d"}, L"a b;c;1;d"},
      {"non-ASCII", {"logsysd", "\xE6\x96\x87;p;0;t"}, L"\u6587;p;0;t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::vector<char*> argv;
    for (const char* sz : c.vecArgv) argv.push_back(const_cast<char*>(sz));
    const WideText strJoined = JoinArguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(WideText(c.szJoined), strJoined);
  }
  // Joined words are one field: the first field of "a" + "b;c;1;d" is "a b".
  char szA[] = "a";
  char szB[] = "b;c;1;d";
  char szProg[] = "logsysd";
  char* argv[] = {szProg, szA, szB};
  EXPECT_EQ(WideText(L"a b"), ParseServiceArgs(JoinArguments(3, argv)).strRootFolder);
}

// A ".." as a folder field or as one of its components would leave the data location.
TEST(ServiceArgsTest, ParentStepInAFolderFieldIsRefused) {
  struct Case {
    const wchar_t* szArgs;
    bool blnSafe;
  };
  const Case cases[] = {
      {L"a;b;0;t", true},          {L"a;b;0;t;x;y", true},     {L"..;b;0;t", false},
      {L"a;..;0;t", false},        {L"a;b;0;t;..", false},     {L"a;b;0;t;x;..", false},
      {L"a/../..;b;0;t", false},   {L"a;b/..;0;t", false},     {L"a;b;0;t;../x", false},
      {L"a..b;b;0;t", true},       {L"...;b;0;t", true},       {L"a;b;0;..", true},
      {L"a;.;0;t", true},          {L"a;b;0;t;x/..y", true},   {L"a;b;0;t;x//..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideText(c.szArgs).ToUtf8String());
    EXPECT_EQ(c.blnSafe, AreFolderFieldsSafe(ParseServiceArgs(c.szArgs)));
  }
}

// Options are decided on the words as given, before any joining or splitting: a word that
// starts with "-" is an option, and only "--help" or "--version" alone are known ones.
TEST(ServiceArgsTest, OptionsAreOptions) {
  struct Case {
    std::vector<const char*> vecWords;  // after the program name
    CommandLine expected;
  };
  const Case cases[] = {
      {{}, CommandLine::kService},  // "param error." as before
      {{"--help"}, CommandLine::kHelp},
      {{"--version"}, CommandLine::kVersion},
      {{"-h"}, CommandLine::kBadOption},
      {{"-V"}, CommandLine::kBadOption},
      {{"--HELP"}, CommandLine::kBadOption},
      {{"--help", "x"}, CommandLine::kBadOption},
      {{"x", "--help"}, CommandLine::kBadOption},
      {{"--version=1"}, CommandLine::kBadOption},
      {{"-"}, CommandLine::kBadOption},
      {{"-a;b;1;t"}, CommandLine::kBadOption},
      {{"a", "-b;c;1;d"}, CommandLine::kBadOption},
      // One field, and words that only hold a "-" inside, keep their seed meaning.
      {{"x"}, CommandLine::kService},
      {{"help"}, CommandLine::kService},
      {{"a;b;-1;t"}, CommandLine::kService},
      {{"a", "b;c;1;d"}, CommandLine::kService},
      {{""}, CommandLine::kService},
  };
  for (const Case& c : cases) {
    std::vector<const char*> vecArgv = {"logsysd"};
    std::string strTrace;
    for (const char* sz : c.vecWords) {
      vecArgv.push_back(sz);
      strTrace += std::string("[") + sz + "]";
    }
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(c.expected, ClassifyCommandLine(static_cast<int>(vecArgv.size()), vecArgv.data()));
  }
}

}  // namespace

