// The client library's message builders, read back with RapidJSON (a reader no one here
// wrote): every member arrives with the exact bytes it was given, escaping included.
#include <gtest/gtest.h>
#include <logsys/messages.h>
#include <rapidjson/document.h>

#include <string>

namespace {

// Uses EXPECT rather than ASSERT so that a bad message is reported together with its text, and the
// document is still returned. One failing case then does not end the loop over the others.
rapidjson::Document Parse(const std::string& strJson) {
  rapidjson::Document doc;
  doc.Parse(strJson.c_str(), strJson.size());
  EXPECT_FALSE(doc.HasParseError()) << strJson;
  EXPECT_TRUE(doc.IsObject()) << strJson;
  return doc;
}

// Returns the "<missing>" marker for an absent or non-string member, so the comparison fails
// visibly instead of reading a wrong value. The copy takes its length from GetStringLength, which
// keeps embedded zero bytes; the "zero byte inside" case depends on this.
std::string Member(const rapidjson::Value& v, const char* szName) {
  if (!v.IsObject() || !v.HasMember(szName) || !v[szName].IsString()) return "<missing>";
  return std::string(v[szName].GetString(), v[szName].GetStringLength());
}

}  // namespace

TEST(MessagesTest, TextsSurviveEscapingExactly) {
  struct Case {
    const char* szName;
    std::string strText;
  };
  // The cases cover plain text, quote and backslash, control characters, multi-byte UTF-8,
  // separator-like characters and the empty string. The zero-byte text is built with an explicit
  // length of 3 because a plain literal would end at the \0.
  const Case cases[] = {
      {"plain", "LINE"},
      {"quote and backslash", "C:\\dwg\\\"plan\".dwg"},
      {"control characters", "a\tb\nc\rd\be\ff\x01g\x1f"},
      {"zero byte inside", std::string("x\0y", 3)},
      {"UTF-8", "\xe5\x9b\xbe\xe7\xba\xb8 plan \xc3\xa9"},
      {"semicolon and slash", "a;b/c"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    logsys::CommandFields f;
    f.strName = c.strText;
    f.strFileName = "plan.dwg";
    const std::string strCommand = logsys::BuildCommand("47", f);
    // Because the control-character case holds a raw \n, this check proves that newlines are
    // escaped and each message stays on a single line.
    EXPECT_EQ(std::string::npos, strCommand.find('\n')) << "one line per text";
    auto doc = Parse(strCommand);
    EXPECT_EQ(c.strText, Member(doc["MsgData"], "CommandName"));

    // The same text goes into the app, name and account arguments, so the escaping of each
    // argument is checked on its own.
    auto user = Parse(logsys::BuildUser(c.strText, 7, c.strText, c.strText));
    EXPECT_EQ(c.strText, Member(user, "MsgApp"));
    EXPECT_EQ(c.strText, Member(user["MsgData"], "UserName"));
    EXPECT_EQ(c.strText, Member(user["MsgData"], "UserAccount"));

    // The ".dmp" suffix on the third argument shows that the crash builder does not swap the two
    // file names.
    auto crash = Parse(logsys::BuildCrash("47", c.strText, c.strText + ".dmp"));
    EXPECT_EQ(c.strText, Member(crash["MsgData"], "DwgFileName"));
    EXPECT_EQ(c.strText + ".dmp", Member(crash["MsgData"], "DumpFileName"));
  }
}

TEST(MessagesTest, EachBuilderWritesItsTypeAndMembers) {
  logsys::ProductFields p;
  p.strProductName = "KxCAD";
  p.strProductVer = "2025.1";
  logsys::CommandFields c;
  c.strName = "LINE";
  c.nSTime = 1700000000123;
  c.nETime = 1700000000456;
  c.nCpuRatio = 12;
  c.nRamRatio = 34;
  c.nDiskRatio = 56;

  struct Case {
    const char* szName;
    std::string strJson;
    int nType;
  };
  // Both BuildOperation variants carry type 5, so the loop cannot tell them apart. The "command
  // begin" variant is checked separately below.
  const Case cases[] = {
      {"run start", logsys::BuildRunStart("47", p), 1},
      {"user", logsys::BuildUser("47", -5, "u", "a"), 2},
      {"command", logsys::BuildCommand("47", c), 3},
      {"crash", logsys::BuildCrash("47", "d.dwg", "d.dmp"), 4},
      {"operation", logsys::BuildOperation("47", c, false), 5},
      {"command begin", logsys::BuildOperation("47", c, true), 5},
      {"run end", logsys::BuildRunEnd("47"), 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.szName);
    auto doc = Parse(k.strJson);
    // ASSERT leaves the whole test body, not just this iteration. A message without a numeric
    // MsgType or an object MsgData therefore stops the test before the member checks further down.
    ASSERT_TRUE(doc.HasMember("MsgType") && doc["MsgType"].IsInt());
    EXPECT_EQ(k.nType, doc["MsgType"].GetInt());
    EXPECT_EQ("47", Member(doc, "MsgApp"));
    ASSERT_TRUE(doc.HasMember("MsgData") && doc["MsgData"].IsObject());
  }

  auto start = Parse(cases[0].strJson);
  EXPECT_EQ("KxCAD", Member(start["MsgData"], "ProductName"));
  EXPECT_EQ("2025.1", Member(start["MsgData"], "ProductVer"));
  // p never sets a licence key, so its absence shows that unset text members are omitted rather
  // than written as empty strings.
  EXPECT_FALSE(start["MsgData"].HasMember("LicenseKey")) << "empty members are left out";

  auto user = Parse(cases[1].strJson);
  // The negative user id must come back signed, so it is read as Int64.
  EXPECT_EQ(-5, user["MsgData"]["UserId"].GetInt64());

  auto command = Parse(cases[2].strJson);
  const rapidjson::Value& d = command["MsgData"];
  // These times exceed 32 bits and would not fit GetInt.
  EXPECT_EQ(1700000000123, d["STime"].GetInt64());
  EXPECT_EQ(1700000000456, d["ETime"].GetInt64());
  EXPECT_EQ(12, d["CpuRatio"].GetInt());
  EXPECT_EQ(34, d["RamRatio"].GetInt());
  EXPECT_EQ(56, d["DiskRatio"].GetInt());
  EXPECT_FALSE(d.HasMember("FileName")) << "an empty file name is left out";

  // In the begin variant CmdName sits at the top level. MsgData.CommandName is then a nested
  // object with its own MsgType of "commandBegin" and the command name.
  auto begin = Parse(cases[5].strJson);
  EXPECT_EQ("LINE", Member(begin, "CmdName"));
  EXPECT_EQ("commandBegin", Member(begin["MsgData"]["CommandName"], "MsgType"));
  EXPECT_EQ("LINE", Member(begin["MsgData"]["CommandName"], "CommandName"));
}

TEST(MessagesTest, ControlTexts) {
  // Control texts are semicolon-joined fields. The telemetry payload is appended verbatim, and the
  // upload flag is written as 1 or 0.
  EXPECT_EQ("74;2025;{}", logsys::TelemetryControlText("{}"));
  EXPECT_EQ("2026;4711", logsys::ExitControlText("4711"));
  EXPECT_EQ("2027;0", logsys::HeartbeatControlText());
  EXPECT_EQ("2028;1", logsys::UploadControlText(true));
  EXPECT_EQ("2028;0", logsys::UploadControlText(false));
}
