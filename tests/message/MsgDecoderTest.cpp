// Decoders of the telemetry message format and the command tables.
#include "message/MsgDecoder.h"

#include <gtest/gtest.h>

#include "message/CommandTables.h"

namespace {
// W turns a UTF-8 literal into the WideText that every decoder below takes, so each case table can
// stay in narrow literals.
WideText W(const char* szUtf8) { return WideText::FromUtf8(szUtf8); }
}  // namespace

// GetMsgType accepts MsgType as a number or as digit text. It gives -1 when the member is absent
// or the input is not a strict JSON object: an array, empty text or a trailing comma all count. A
// number wider than 32 bits keeps its low 32 bits, so 4294967299, which is 2^32 + 3, gives 3.
TEST(MsgDecoderTest, MsgType) {
  struct Case {
    const char* szMsg;
    int32_t nType;
  };
  const Case cases[] = {
      {"{\"MsgType\":3}", 3},
      {"{\"MsgType\":\"5\"}", 5},          // digits in a string
      {"{\"MsgType\":\" 2x\"}", 2},        // stoi-like prefix
      {"{\"MsgType\":7}", 7},
      {"{\"MsgType\":null}", 0},           // a null member becomes an empty string: 0
      {"{\"MsgType\":4294967299}", 3},     // low 32 bits
      {"{\"MsgApp\":\"1\"}", -1},          // absent
      {"not json", -1},
      {"", -1},
      {"[1,2]", -1},
      {"{\"MsgType\":3,}", -1},            // trailing comma
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szMsg);
    EXPECT_EQ(c.nType, GetMsgType(W(c.szMsg), NoServiceContext()));
  }
}

// GetMsgApp parses the member's text from its leading digits: spaces and a sign may come first and
// trailing letters are ignored. Text with no digits, an object, or a value outside int32 gives -1,
// the same as an absent member. The boundary value -2147483648 still fits and comes back as
// INT32_MIN.
TEST(MsgDecoderTest, MsgApp) {
  struct Case {
    const char* szMsg;
    int32_t nApp;
  };
  const Case cases[] = {
      {"{\"MsgApp\":\"47\"}", 47},
      {"{\"MsgApp\":\"  42abc\"}", 42},
      {"{\"MsgApp\":\"+8\"}", 8},
      {"{\"MsgApp\":\"-3\"}", -3},
      {"{\"MsgApp\":\"0\"}", 0},
      {"{\"MsgApp\":\"abc\"}", -1},
      {"{\"MsgApp\":\"\"}", -1},
      {"{\"MsgApp\":\"2147483648\"}", -1},   // beyond 32 bits
      {"{\"MsgApp\":\"-2147483648\"}", INT32_MIN},
      {"{\"MsgApp\":51}", 51},               // a number: its text
      {"{\"MsgApp\":{}}", -1},
      {"{\"MsgType\":1}", -1},
      {"garbage", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szMsg);
    EXPECT_EQ(c.nApp, GetMsgApp(W(c.szMsg)));
  }
}

// The cases fix the search order: top-level CommandName, then top-level CmdName, then the same two
// inside an object MsgData. The first member found ends the search. An empty value, or one that is
// not a string, yields an empty name rather than falling through to the next member.
TEST(MsgDecoderTest, CommandName) {
  struct Case {
    const char* szName;
    const char* szMsg;
    const char* szCommand;
  };
  const Case cases[] = {
      {"inside MsgData", "{\"MsgData\":{\"CommandName\":\"LINE\"}}", "LINE"},
      {"CmdName inside MsgData", "{\"MsgData\":{\"CmdName\":\"ARC\"}}", "ARC"},
      {"top-level CmdName beats MsgData",
       "{\"CmdName\":\"TOP\",\"MsgData\":{\"CommandName\":\"INNER\"}}", "TOP"},
      {"present but empty ends the search", "{\"CommandName\":\"\",\"CmdName\":\"X\"}", ""},
      {"top-level CommandName first", "{\"CmdName\":\"B\",\"CommandName\":\"A\"}", "A"},
      {"string MsgData is not parsed", "{\"MsgData\":\"{\\\"CommandName\\\":\\\"LINE\\\"}\"}", ""},
      {"object CommandName gives empty",
       "{\"MsgData\":{\"CommandName\":{\"MsgType\":\"commandBegin\"},\"CmdName\":\"X\"}}", ""},
      {"none", "{\"MsgData\":{}}", ""},
      {"not json", "{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(W(c.szCommand), GetCommandName(W(c.szMsg)));
  }
}

// True only when MsgData is an object whose CommandName is itself an object with MsgType
// commandBegin, matched without regard to case; any other shape is false.
TEST(MsgDecoderTest, CommandBegin) {
  struct Case {
    const char* szName;
    const char* szMsg;
    bool blnBegin;
  };
  const Case cases[] = {
      {"exact", "{\"MsgData\":{\"CommandName\":{\"MsgType\":\"commandBegin\"}}}", true},
      {"capitals", "{\"MsgData\":{\"CommandName\":{\"MsgType\":\"COMMANDBEGIN\"}}}", true},
      {"end marker", "{\"MsgData\":{\"CommandName\":{\"MsgType\":\"commandEnd\"}}}", false},
      {"plain string name", "{\"MsgData\":{\"CommandName\":\"LINE\"}}", false},
      {"no MsgData", "{\"CommandName\":{\"MsgType\":\"commandBegin\"}}", false},
      {"string MsgData", "{\"MsgData\":\"{}\"}", false},
      {"not json", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.blnBegin, IsCommandBegin(W(c.szMsg)));
  }
}

// GetMsgDataText gives an object MsgData as compact JSON, a string MsgData as the string itself,
// and a number as its text. GetFaultInfo and GetProductInfo also read fields out of a string
// MsgData that holds JSON, so the stored crash record yields b.dwg. Plain text there leaves every
// field empty.
TEST(MsgDecoderTest, MsgDataTextAndRecords) {
  struct Case {
    const char* szName;
    const char* szMsg;
    const char* szDataText;
    const char* szDwg;
    const char* szLicenseKey;
  };
  const Case cases[] = {
      {"object member", "{\"MsgData\":{\"DwgFileName\":\"a.dwg\",\"LicenseKey\":\"K\"}}",
       "{\"DwgFileName\":\"a.dwg\",\"LicenseKey\":\"K\"}", "a.dwg", "K"},
      {"stored crash record: a string holding JSON",
       "{\"MsgData\":\"{\\\"DwgFileName\\\":\\\"b.dwg\\\",\\\"NoBreakDownTime\\\":1.0}\"}",
       "{\"DwgFileName\":\"b.dwg\",\"NoBreakDownTime\":1.0}", "b.dwg", ""},
      {"string that is not JSON", "{\"MsgData\":\"plain\"}", "plain", "", ""},
      {"absent", "{\"MsgType\":4}", "", "", ""},
      {"number", "{\"MsgData\":12}", "12", "", ""},
      {"not json", "{{", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(W(c.szDataText), GetMsgDataText(W(c.szMsg)));
    FaultInfo fault = GetFaultInfo(W(c.szMsg));
    EXPECT_EQ(W(c.szDwg), fault.m_strDwgFileName);
    // No loop case carries DumpFileName or ProductName, so these stay empty; the checks after the
    // loop cover the remaining fields one by one.
    EXPECT_EQ(WideText(), fault.m_strDumpFileName);
    ProductInfo product = GetProductInfo(W(c.szMsg));
    EXPECT_EQ(W(c.szLicenseKey), product.m_strLicenseKey);
    EXPECT_EQ(WideText(), product.m_strProductName);
  }
  ProductInfo product = GetProductInfo(
      W("{\"MsgType\":1,\"MsgData\":{\"LicenseType\":\"T\",\"LicenseKey\":\"K\",\"ProductName\":"
        "\"P\",\"ProductVer\":\"2.1\",\"ProductLan\":\"zh\"}}"));
  EXPECT_EQ(W("T"), product.m_strLicenseType);
  EXPECT_EQ(W("K"), product.m_strLicenseKey);
  EXPECT_EQ(W("P"), product.m_strProductName);
  EXPECT_EQ(W("2.1"), product.m_strProductVer);
  EXPECT_EQ(W("zh"), product.m_strProductLan);
  FaultInfo fault = GetFaultInfo(W("{\"MsgData\":{\"DumpFileName\":\"d.dmp\"}}"));
  EXPECT_EQ(W("d.dmp"), fault.m_strDumpFileName);
}

// Each CommandActionTable row maps a command to one of three actions. 41 + 259 + 57 = 357, so the
// per-action counts account for every row, and adding or moving a row changes both checks.
TEST(CommandTablesTest, RowCounts) {
  std::map<std::wstring, int> mapPerAction;
  for (const auto& row : CommandActionTable) ++mapPerAction[row.second.str()];
  EXPECT_EQ((std::map<std::wstring, int>{{L"drawCommand", 41}, {L"editCommand", 259},
                                         {L"annotation", 57}}),
            mapPerAction);
  EXPECT_EQ(357u, CommandActionTable.size());
  // Of the 11 ActionCategoryTable rows, 8 carry the category system.
  EXPECT_EQ(11u, ActionCategoryTable.size());
  int nSystem = 0;
  for (const auto& row : ActionCategoryTable) nSystem += row.second == L"system";
  EXPECT_EQ(8, nSystem);
}

// Lookups are exact and case-sensitive: "line" and "LINE " with a trailing space are unknown. For
// a system command the action is the name itself and the label is empty. For an unknown name the
// label is the name as given. An action name such as drawCommand is itself known.
TEST(CommandTablesTest, Lookups) {
  struct Case {
    const wchar_t* szName;
    const wchar_t* szCategory;
    const wchar_t* szAction;
    const wchar_t* szLabel;
    bool blnKnown;
  };
  const Case cases[] = {
      {L"LINE", L"commonCommands", L"drawCommand", L"LINE", true},
      {L"LAYER", L"commonCommands", L"editCommand", L"LAYER", true},  // the first table wins
      {L"QSAVE", L"system", L"QSAVE", L"", true},
      {L"(KX::STARTUP)", L"system", L"(KX::STARTUP)", L"", true},
      {L"line", L"", L"", L"line", false},
      {L"MYLISP", L"", L"", L"MYLISP", false},
      {L"drawCommand", L"commonCommands", L"drawCommand", L"", true},
      {L"", L"", L"", L"", false},
      {L"-BHATCH", L"commonCommands", L"drawCommand", L"-BHATCH", true},
      {L"U", L"commonCommands", L"editCommand", L"U", true},
      {L"CAOT_AUTOXLSTABLE_CREATE", L"commonCommands", L"editCommand", L"CAOT_AUTOXLSTABLE_CREATE",
       true},
      {L"QUALITYIMPROVEMENTPLAN", L"commonCommands", L"annotation", L"QUALITYIMPROVEMENTPLAN", true},
      {L"TCIRCLE", L"commonCommands", L"drawCommand", L"TCIRCLE", true},
      {L"LINE ", L"", L"", L"LINE ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideText(c.szName).ToUtf8String());
    EXPECT_EQ(WideText(c.szCategory), GetCommandCategory(c.szName));
    EXPECT_EQ(WideText(c.szAction), GetCommandAction(c.szName));
    EXPECT_EQ(WideText(c.szLabel), GetCommandLabel(c.szName));
    // Both overloads of IsKnownCommand must agree, whether given the wide form or the UTF-8 form
    // of the same name.
    EXPECT_EQ(c.blnKnown, IsKnownCommand(WideText(c.szName)));
    EXPECT_EQ(c.blnKnown, IsKnownCommand(WideText(c.szName).ToUtf8String()));
  }
}
