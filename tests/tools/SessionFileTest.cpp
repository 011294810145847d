// Session files and telemetry texts: what is sent, and what is refused before sending.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <rapidjson/document.h>

#include "tools/client/SessionFile.h"
#include "tools/client/TelemetryText.h"

namespace {

// Feeds the text through an in-memory stream under the fixed name "s.jsonl", so every error
// checked below starts with "s.jsonl:<line>: ".
bool Parse(const std::string& strText, std::vector<SessionLine>& vec, std::string& strError) {
  std::istringstream in(strText);
  return ParseSession(in, "s.jsonl", vec, strError);
}

}  // namespace

// Each session line is checked on its own. The test expects a bare JSON object to be trimmed and
// wrapped as "74;2025;" plus the object. Control texts are expected to pass through unchanged, and
// comment or blank lines to yield no entry at all.
TEST(SessionFileTest, LinesBecomeControlTexts) {
  struct Case {
    const char* szName;
    std::string strLine;
    std::string strBody;  // empty: the line is skipped
    // The MsgType the parser reads: a quoted "5" counts as 5, a ready-made "74;2025;" text yields
    // the MsgType of its object, and other control texts give 0.
    int nMsgType;
    // Expected true for a 2026 text, whether it is bare or inside the 74 envelope.
    bool bExit;
  };
  const Case cases[] = {
      {"telemetry object", "{\"MsgType\":3,\"MsgApp\":\"47\"}",
       "74;2025;{\"MsgType\":3,\"MsgApp\":\"47\"}", 3, false},
      {"blanks around it are trimmed", "  {\"MsgType\":\"5\"}\r", "74;2025;{\"MsgType\":\"5\"}",
       5, false},
      {"heartbeat", "2027;0", "2027;0", 0, false},
      {"exit", "2026;4711", "2026;4711", 0, true},
      {"exit in the 74 envelope", "74;2026;4711", "74;2026;4711", 0, true},
      {"ready-made telemetry control text", "74;2025;{\"MsgType\":1}", "74;2025;{\"MsgType\":1}",
       1, false},
      {"upload switch", "2028;1", "2028;1", 0, false},
      {"comment", "# 13:10 a second instance", "", 0, false},
      {"blank", "   ", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::vector<SessionLine> vec;
    std::string strError;
    // The leading newline puts the case's line second, so nLineNumber must be 2. The empty first
    // line still counts in the numbering.
    ASSERT_TRUE(Parse("\n" + c.strLine + "\n", vec, strError)) << strError;
    if (c.strBody.empty()) {
      EXPECT_TRUE(vec.empty());
      continue;
    }
    ASSERT_EQ(1u, vec.size());
    EXPECT_EQ(2, vec[0].nLineNumber);
    EXPECT_EQ(c.strBody, vec[0].strBody);
    EXPECT_EQ(c.nMsgType, vec[0].nMsgType);
    EXPECT_EQ(c.bExit, vec[0].bExit);
  }
}

// The bad line is the third line, after a heartbeat and a comment line, and a valid exit follows
// it. The whole parse must fail, and the reported number must be 3, so comment lines count toward
// the numbering.
TEST(SessionFileTest, BadLinesAreReportedWithTheirNumberBeforeAnythingIsSent) {
  struct Case {
    const char* szName;
    std::string strLine;
    const char* szReason;
  };
  const Case cases[] = {
      {"broken JSON", "{\"MsgType\":3,", "not valid JSON"},
      {"JSON that is not an object", "[1,2]", "neither a JSON object nor a control text"},
      {"object without MsgType", "{\"MsgApp\":\"47\"}", "no \"MsgType\""},
      {"broken JSON inside a 74;2025 text", "74;2025;{oops", "not valid JSON"},
      {"neither JSON nor a code", "hello", "neither a JSON object nor a control text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::vector<SessionLine> vec;
    std::string strError;
    EXPECT_FALSE(Parse("2027;0\n# fine so far\n" + c.strLine + "\n2026;47\n", vec, strError));
    // Position 0 means the "file:line: " prefix must open the message, not merely appear somewhere
    // in it.
    EXPECT_EQ(0u, strError.find("s.jsonl:3: ")) << strError;
    EXPECT_NE(std::string::npos, strError.find(c.szReason)) << strError;
  }
}

// The three texts hold an escaped backslash, a semicolon inside a value, and escaped quotes. Each
// one must pass the check.
TEST(SessionFileTest, TextsTheServiceStoresWholeAreAccepted) {
  // The service keeps everything after "74;2025;" and falls back to the text as received
  // when doubling backslashes would break it, so none of these may be refused.
  const char* cases[] = {
      "{\"MsgType\":4,\"MsgData\":{\"DwgFileName\":\"C:\\\\\"}}",
      "{\"MsgType\":3,\"MsgData\":{\"FileName\":\"a;b.dwg\"}}",
      "{\"MsgType\":2,\"MsgData\":{\"UserName\":\"the \\\"boss\\\"\"}}",
  };
  for (const char* szText : cases) {
    SCOPED_TRACE(szText);
    std::string strError;
    EXPECT_TRUE(CheckTelemetryText(szText, strError)) << strError;
  }
}

TEST(SessionFileTest, MissingFileIsNamed) {
  std::vector<SessionLine> vec;
  std::string strError;
  // The path does not exist. The error text must name it, so a user can tell which file was
  // missing.
  EXPECT_FALSE(LoadSessionFile("/nonexistent/day.jsonl", vec, strError));
  EXPECT_NE(std::string::npos, strError.find("/nonexistent/day.jsonl")) << strError;
}

// The sample session is read from the source tree and tallied by MsgType. The map's operator[]
// starts every type at 0, so a type that never occurs reads as 0 and is not an error.
TEST(SessionFileTest, SampleSessionIsADayWithOneCrashAndTheExit) {
  std::vector<SessionLine> vec;
  std::string strError;
  ASSERT_TRUE(LoadSessionFile(LOGSYS_SOURCE_DIR "/examples/session.jsonl", vec, strError))
      << strError;
  std::map<int, int> mapTypes;
  for (const SessionLine& l : vec) ++mapTypes[l.nMsgType];
  EXPECT_EQ(2, mapTypes[1]);  // two applications start
  EXPECT_EQ(2, mapTypes[2]);
  // Command records (3) and operation records (5) together must reach at least 300.
  EXPECT_GE(mapTypes[3] + mapTypes[5], 300);
  EXPECT_EQ(1, mapTypes[4]);
  ASSERT_FALSE(vec.empty());
  // The session must end with the exit text, which the parser flags with bExit.
  EXPECT_TRUE(vec.back().bExit);
  EXPECT_EQ("2026;4711", vec.back().strBody);
}

// Each case parses the builder's output, checks MsgType and that MsgApp is a string, then looks up
// szPath. For example, "MsgData/CommandName" resolves to doc["MsgData"]["CommandName"], while a
// path without a slash is read from the top level.
TEST(TelemetryTextTest, BuildersWriteTheMessageShapes) {
  CommandFields c;
  c.strName = "OFFSET";
  // The quotes in the name test escaping: the value must parse and come back unchanged.
  c.strFileName = "/p/a \"quoted\" name.dwg";
  c.nSTime = 1741938000000;
  c.nETime = 1741938004000;
  c.nCpuRatio = 12;
  ProductFields p;
  p.strProductName = "KxCAD";
  p.strProductLan = "en-US";
  struct Case {
    const char* szName;
    std::string strJson;
    int nType;
    const char* szPath;  // "member" or "MsgData/member" checked for szValue
    const char* szValue;
  };
  const Case cases[] = {
      {"run start", BuildRunStart("47", p), 1, "MsgData/ProductLan", "en-US"},
      {"user", BuildUser("47", 9, "Léa", "lea@example.com"), 2, "MsgData/UserName", "Léa"},
      {"command", BuildCommand("47", c), 3, "MsgData/CommandName", "OFFSET"},
      {"command file name escaped", BuildCommand("47", c), 3, "MsgData/FileName",
       "/p/a \"quoted\" name.dwg"},
      {"operation", BuildOperation("47", c, false), 5, "MsgData/CommandName", "OFFSET"},
      {"command begin names the command at the top", BuildOperation("47", c, true), 5,
       "CmdName", "OFFSET"},
      {"crash", BuildCrash("5120", "s.dwg", "/tmp/x.dmp"), 4, "MsgData/DumpFileName",
       "/tmp/x.dmp"},
      {"run end", BuildRunEnd("47"), 6, "MsgApp", "47"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.szName);
    rapidjson::Document doc;
    doc.Parse(k.strJson.c_str());
    ASSERT_FALSE(doc.HasParseError()) << k.strJson;
    EXPECT_EQ(k.nType, doc["MsgType"].GetInt());
    EXPECT_TRUE(doc["MsgApp"].IsString());
    std::string strPath = k.szPath;
    const rapidjson::Value* pValue = &doc;
    // Only the first slash is split; anything after it is looked up as one member name.
    size_t nSlash = strPath.find('/');
    if (nSlash != std::string::npos) {
      pValue = &(*pValue)[strPath.substr(0, nSlash).c_str()];
      strPath = strPath.substr(nSlash + 1);
    }
    ASSERT_TRUE(pValue->HasMember(strPath.c_str())) << k.strJson;
    EXPECT_STREQ(k.szValue, (*pValue)[strPath.c_str()].GetString());
  }
  // The begin record carries the marker the service looks for.
  rapidjson::Document doc;
  // With true, MsgData.CommandName becomes an object whose MsgType is "commandBegin". The command
  // name itself moves to the top-level CmdName, as the case above checks.
  doc.Parse(BuildOperation("47", c, true).c_str());
  EXPECT_STREQ("commandBegin", doc["MsgData"]["CommandName"]["MsgType"].GetString());
}

TEST(TelemetryTextTest, ControlTexts) {
  // Each helper is expected to put its code first, then ";" and the argument, with no further
  // escaping of the argument.
  EXPECT_EQ("74;2025;{}", TelemetryControlText("{}"));
  EXPECT_EQ("2026;4711", ExitControlText("4711"));
  EXPECT_EQ("2027;0", HeartbeatControlText());  // two pieces: "2027" alone does nothing
  EXPECT_EQ("2028;1", UploadControlText(true));
  EXPECT_EQ("2028;0", UploadControlText(false));
}
