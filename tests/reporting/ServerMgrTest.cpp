// CServerMgr without a network: configuration, session ids, reply reading, event records,
// local time, command categories, dump packaging and the licence-key mask.
#include "reporting/ServerMgr.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include <set>
#include <string>
#include <vector>

#include "cipher/Base64.h"
#include "cipher/TextCipher.h"
#include "foundation/FileHandles.h"
#include "reporting/ReportingTestSupport.h"
#include "support/HostileDumps.h"
#include "store/StatisticalObjMgr.h"

using reportingtest::FakeServiceContext;
using reportingtest::TempDir;

namespace {

std::string U8(const WideText& s) { return s.ToUtf8String(); }

// strText has the shape of strShape: '9' a decimal digit, 'h' a lowercase hex digit, any
// other character itself.
bool HasShape(const std::string& strText, const std::string& strShape) {
  // Lengths must match first, then each character is checked against its shape letter. Example:
  // "2024-03-05" fits "9999-99-99", while "2024-3-05" fails on length.
  if (strText.size() != strShape.size()) return false;
  for (size_t i = 0; i < strText.size(); ++i) {
    const char c = strText[i];
    const bool bDigit = c >= '0' && c <= '9';
    const bool bHex = bDigit || (c >= 'a' && c <= 'f');
    // A shape character other than 9 or h must match literally, so a '-' in the shape demands '-'.
    if (strShape[i] == '9' ? !bDigit : strShape[i] == 'h' ? !bHex : c != strShape[i]) return false;
  }
  return true;
}

// Member names of a JSON object text, in text order (RapidJSON keeps it).
std::vector<std::string> MemberNames(const std::string& strJson) {
  // Text that does not parse, or is not an object, gives an empty list, so a malformed record
  // fails the order check instead of crashing.
  std::vector<std::string> vecNames;
  rapidjson::Document doc;
  doc.Parse(strJson.c_str());
  if (doc.HasParseError() || !doc.IsObject()) return vecNames;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    vecNames.push_back(it->name.GetString());
  }
  return vecNames;
}

// "<absent>" covers a missing member, a non-string value and text that does not parse, so a
// numeric member never equals an expected string.
std::string StringMember(const std::string& strJson, const char* szName) {
  rapidjson::Document doc;
  doc.Parse(strJson.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(szName) ||
      !doc[szName].IsString()) {
    return "<absent>";
  }
  return doc[szName].GetString();
}

}  // namespace

TEST(ServerMgrConfigTest, TakesServerKeysAndChannelCodeRules) {
  struct Case {
    const char* szName;
    const char* szArgument;  // passed to InitServerConfig
    const char* szContext;   // the service's configuration text
    const char* szClientRsa;
    const char* szSendEvents;
    const char* szLang;
    const char* szAppId;
    const char* szChannel;
    const char* szRsaType;
    const char* szSendType;
  };
  // Defaults the client keeps when a configuration does not name them.
  const char* kRsa = "https://logsys-collector.invalid/api/client/clientrsa";
  const char* kSend = "https://logsys-collector.invalid/api/client/sendEvents";
  const char* kForm = "application/x-www-form-urlencoded";
  // Each case lists the argument, the service configuration, then the seven expected values. Text
  // that is not a JSON object leaves every default, including an empty channel. Any accepted
  // object sets the channel to "0" unless it names one.
  const Case cases[] = {
      {"no configuration file: defaults, channel stays empty", "", "", kRsa, kSend, "zh-cn",
       "1000000001", "", kForm, kForm},
      {"text that is not JSON changes nothing", "{not json", "", kRsa, kSend, "zh-cn", "1000000001",
       "", kForm, kForm},
      {"an array is no configuration", "[1,2]", "", kRsa, kSend, "zh-cn", "1000000001", "", kForm,
       kForm},
      {"without ChannelCode the channel becomes 0", R"({"Lange":"en-us"})", "", kRsa, kSend,
       "en-us", "1000000001", "0", kForm, kForm},
      {"every key", R"({"ClientRsa":"https://h/a","SendEvents":"https://h/b",
         "RsaContentType":"text/x","SendContentType":"text/y","Lange":"de-de",
         "AppId":"4242424242","ChannelCode":"77","Log":1})",
       "", "https://h/a", "https://h/b", "de-de", "4242424242", "77", "text/x", "text/y"},
      {"empty argument reads the service configuration", "",
       R"({"AppId":"1234567890","ChannelCode":"cc"})", kRsa, kSend, "zh-cn", "1234567890", "cc",
       kForm, kForm},
      {"a given text wins over the service configuration", R"({"Lange":"fr"})", R"({"Lange":"it"})",
       kRsa, kSend, "fr", "1000000001", "0", kForm, kForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    FakeServiceContext context;
    context.m_strConfig = c.szContext;
    CServerMgr server(context);
    // InitServerConfig returns true in every case, even for text that does not parse.
    EXPECT_TRUE(server.InitServerConfig(WideText::FromUtf8(c.szArgument)));
    EXPECT_EQ(c.szClientRsa, U8(server.TEST_GetClientRsaUrl()));
    EXPECT_EQ(c.szSendEvents, U8(server.TEST_GetSendEventsUrl()));
    EXPECT_EQ(c.szLang, U8(server.TEST_GetLang()));
    EXPECT_EQ(c.szAppId, U8(server.TEST_GetAppId()));
    EXPECT_EQ(c.szChannel, U8(server.TEST_GetChannelCode()));
    EXPECT_EQ(c.szRsaType, U8(server.TEST_GetRsaContentType()));
    EXPECT_EQ(c.szSendType, U8(server.TEST_GetSendContentType()));
  }
}

TEST(ServerMgrSessionTest, SessionIdHasTheGroupedHexForm) {
  // A fresh manager has no sid until MakeSessionId is called.
  CServerMgr server(NoServiceContext());
  EXPECT_TRUE(server.TEST_GetSid().empty());
  // Four hyphen-joined hex groups of 8, 4, 4 and 4 digits, then a last group of up to 12.
  const std::string strShape = "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh";
  std::set<std::string> setIds;
  size_t nFullLength = 0;
  for (int i = 0; i < 300; ++i) {
    server.MakeSessionId();
    const std::string strId = U8(server.TEST_GetSid());
    // Leading zero digits of the two numbers shorten only the last group.
    ASSERT_GE(strId.size(), 24u) << strId;
    // Matching against the shape's prefix of the same length checks exactly the characters
    // present.
    ASSERT_TRUE(HasShape(strId, strShape.substr(0, strId.size()))) << strId;
    nFullLength += strId.size() == 36;
    setIds.insert(strId);
  }
  // Leading zero digits shorten an id only now and then (about one in eight).
  EXPECT_GT(nFullLength, 200u);
  // A repeated id would leave fewer than 300 entries in the set.
  EXPECT_EQ(300u, setIds.size()) << "ids repeat";
}

TEST(ServerMgrReplyTest, ReadsCodeMessageAndData) {
  struct Case {
    const char* szName;
    const char* szReply;
    bool blnResult;
    int32_t nCode;
    const char* szMsg;
    const char* szData;
  };
  // Only a nonzero code fails. A reply that is not a JSON object, or an empty one, reads as code 0
  // and succeeds. msg and data are taken whenever they are present.
  const Case cases[] = {
      {"code 0", R"({"code":0,"msg":"ok","data":"a+b/c="})", true, 0, "ok", "a+b/c="},
      {"code 5 bad", R"({"code":5,"msg":"bad"})", false, 5, "bad", ""},
      {"session error", R"({"code":2000003,"msg":"sid","data":"x"})", false, 2000003, "sid", "x"},
      {"HTML page counts as code 0", "<html><body>502 Bad Gateway</body></html>", true, 0, "",
       ""},
      {"no code member", R"({"msg":"hello","data":"d"})", true, 0, "hello", "d"},
      {"empty reply", "", true, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CServerMgr server(NoServiceContext());
    ServerResult result;
    // A stale data value shows the field is overwritten: a reply without data leaves it empty.
    result.data = L"stale";
    EXPECT_EQ(c.blnResult, server.ParseServerReply(WideText::FromUtf8(c.szReply), &result));
    EXPECT_EQ(c.nCode, result.code);
    EXPECT_EQ(c.szMsg, U8(result.msg));
    EXPECT_EQ(c.szData, U8(result.data));
    // A null result record is allowed.
    EXPECT_EQ(c.blnResult, server.ParseServerReply(WideText::FromUtf8(c.szReply), nullptr));
  }
}

TEST(ServerMgrReplyTest, TransportErrorIsStoredAndLogged) {
  FakeServiceContext context;
  CServerMgr server(context);
  ServerResult result;
  // The code is stored in the result when there is one, and logged either way.
  server.setResultErrorCode(7, &result);
  server.setResultErrorCode(60, nullptr);
  EXPECT_EQ(7, result.code);
  EXPECT_EQ(1u, context.CountLog(" setResultErrorCode failed: 7"));
  EXPECT_EQ(1u, context.CountLog(" setResultErrorCode failed: 60"));
}

TEST(ServerMgrEventTest, MembersComeInTableOrderForBothKinds) {
  FakeServiceContext context;
  CStatisticalObjMgr product;
  product.m_strProductName = L"Kx CAD";
  product.m_strProductVer = L"2.1";
  product.m_strProductLan = L"zh-CN";
  product.m_strLicenseType = L"trial";
  product.m_strLicenseKey = L"K-123";
  CServerMgr server(context);
  // The appId value comes from this configuration text.
  server.InitServerConfig(WideText(L"{\"AppId\":\"1234567890\"}"));
  server.SetStatObjMgr(&product);

  // The record's members in their fixed written order. Events add extra; errors add six error
  // members ending in extra.
  const std::vector<std::string> vecCommon = {
      "sdkVersion", "type",    "sid",         "category",   "action",       "label",
      "localTime",  "timeZone", "language",   "product",    "licenseType",  "licensekey",
      "screen",     "channelCode", "deviceType", "manufacturer", "deviceName", "deviceId",
      "osType",     "osVersion", "appId",     "appVersion"};
  std::vector<std::string> vecEvent = vecCommon;
  vecEvent.push_back("extra");
  std::vector<std::string> vecError = vecCommon;
  for (const char* sz : {"classify", "errorLevel", "errorCode", "exceptionClass", "stackTrace",
                         "extra"}) {
    vecError.push_back(sz);
  }

  const std::string strEvent = U8(server.BuildEventJson(WideText(L"{\"UserId\":7}"), true));
  EXPECT_EQ(vecEvent, MemberNames(strEvent)) << strEvent;
  const std::string strError = U8(server.BuildEventJson(WideText(L"{\"a\":1}"), false));
  EXPECT_EQ(vecError, MemberNames(strError)) << strError;

  struct Value {
    const char* szName;
    const char* szEvent;
    const char* szError;
  };
  // Values come from the fake context and the product. errorCode and stackTrace are empty strings
  // in errors and absent from events.
  const Value values[] = {
      {"sdkVersion", "1.0", "1.0"},        {"type", "event", "error"},
      {"sid", "", ""},                     {"category", "", ""},
      {"timeZone", "China Standard Time", "China Standard Time"},
      {"language", "zh-CN", "zh-CN"},      {"product", "Kx CAD", "Kx CAD"},
      {"licenseType", "trial", "trial"},   {"licensekey", "K-123", "K-123"},
      {"screen", "1920x1080", "1920x1080"}, {"channelCode", "0", "0"},
      {"deviceType", "PC", "PC"},          {"manufacturer", "", ""},
      {"deviceName", "build-host", "build-host"},
      {"deviceId", "02:42:AC:11:00:02", "02:42:AC:11:00:02"},
      {"osType", "debian", "debian"},      {"osVersion", "debian,12,6.1.0,x86_64", "debian,12,6.1.0,x86_64"},
      {"appId", "1234567890", "1234567890"}, {"appVersion", "2.1", "2.1"},
      {"classify", "<absent>", "崩溃"},     {"errorLevel", "<absent>", "严重"},
      {"errorCode", "<absent>", ""},       {"stackTrace", "<absent>", ""},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.szName);
    EXPECT_EQ(v.szEvent, StringMember(strEvent, v.szName));
    EXPECT_EQ(v.szError, StringMember(strError, v.szName));
  }
  // localTime follows the clock, so only its shape is checked.
  EXPECT_TRUE(HasShape(StringMember(strEvent, "localTime"), "9999-99-99 99:99:99"));
  // The extra text goes in as JSON, not as a string; no white space anywhere.
  EXPECT_NE(std::string::npos, strEvent.find("\"extra\":{\"UserId\":7}}"));
  // The search starts at screen because the earlier time-zone and local-time values contain
  // blanks.
  EXPECT_EQ(std::string::npos, strEvent.find(' ', strEvent.find("\"screen\"")));
}

TEST(ServerMgrEventTest, EmptyExtraIsWrittenAsBlankBraces) {
  CServerMgr server(NoServiceContext());  // no context, no product: every looked-up value is empty
  const std::string strEvent = U8(server.BuildEventJson(WideText(), true));
  // An empty extra is written as the literal text " {}", blank included.
  const std::string strTail = "\"appVersion\":\"\",\"extra\": {}}";
  ASSERT_GE(strEvent.size(), strTail.size());
  EXPECT_EQ(strTail, strEvent.substr(strEvent.size() - strTail.size()));
  // Even with no context the record starts with the fixed sdkVersion and type, and an empty sid
  // string.
  EXPECT_EQ(0u, strEvent.find("{\"sdkVersion\":\"1.0\",\"type\":\"event\",\"sid\":\"\","));
}

TEST(ServerMgrEventTest, HostTextsCannotBreakTheRecord) {
  FakeServiceContext context;
  CStatisticalObjMgr product;
  // Quotes, backslashes and a newline must be escaped so the record parses and reads back the same
  // text.
  product.m_strProductName = L"Kx \"Pro\" \\ edition";
  product.m_strLicenseKey = L"line1\nline2";
  CServerMgr server(context);
  server.SetStatObjMgr(&product);
  const std::string strEvent = U8(server.BuildEventJson(WideText(), true));
  EXPECT_EQ("Kx \"Pro\" \\ edition", StringMember(strEvent, "product")) << strEvent;
  EXPECT_EQ("line1\nline2", StringMember(strEvent, "licensekey"));
}

TEST(ServerMgrEventTest, RecordCarriesTheCurrentSessionId) {
  CServerMgr server(NoServiceContext());
  // Before MakeSessionId the sid member is an empty string, not a missing member.
  EXPECT_EQ("", StringMember(U8(server.BuildEventJson(WideText(), true)), "sid"));
  server.MakeSessionId();
  EXPECT_EQ(U8(server.TEST_GetSid()),
            StringMember(U8(server.BuildEventJson(WideText(), true)), "sid"));
}

TEST(ServerMgrEventTest, FormatsLocalTimeWithAFixedClock) {
  struct Case {
    const char* szZone;
    int nYear, nMonth, nDay, nHour, nMinute, nSecond;  // UTC
    const char* szExpected;
  };
  // Each case is a UTC moment and a POSIX TZ rule, and the expected text is local wall time. CST-8
  // is eight hours east of UTC, so 2024-03-04 23:07:09 UTC reads 2024-03-05 07:07:09. EST5 turns
  // 04:59:59 on the first of January into 23:59:59 of the day before, crossing the year.
  const Case cases[] = {
      {"UTC0", 2024, 3, 5, 7, 7, 9, "2024-03-05 07:07:09"},
      {"CST-8", 2024, 3, 4, 23, 7, 9, "2024-03-05 07:07:09"},
      {"EST5", 2024, 1, 1, 4, 59, 59, "2023-12-31 23:59:59"},
      {"UTC0", 2024, 12, 31, 23, 0, 0, "2024-12-31 23:00:00"},
      {"UTC0", 1970, 1, 1, 0, 0, 0, "1970-01-01 00:00:00"},
  };
  // TZ is copied, then restored after the loop, so later tests keep the process's zone; the copy
  // is needed because setenv can change what getenv's pointer holds.
  const char* szOld = getenv("TZ");
  const std::string strOld = szOld ? szOld : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szExpected);
    setenv("TZ", c.szZone, 1);
    // tzset makes the C library read the new TZ before the conversion.
    tzset();
    struct tm utc {};
    utc.tm_year = c.nYear - 1900;
    utc.tm_mon = c.nMonth - 1;
    utc.tm_mday = c.nDay;
    utc.tm_hour = c.nHour;
    utc.tm_min = c.nMinute;
    utc.tm_sec = c.nSecond;
    // timegm reads the fields as UTC whatever TZ says, so only FormatLocalTime applies the zone.
    EXPECT_EQ(c.szExpected, U8(CServerMgr::FormatLocalTime(timegm(&utc))));
  }
  if (szOld) {
    setenv("TZ", strOld.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ServerMgrEventTest, AppliesCommandCategoryActionAndLabel) {
  struct Case {
    const char* szCommand;
    const char* szCategory;
    const char* szAction;
    const char* szLabel;
  };
  // Names are matched exactly, so "line" finds nothing and only the label is set. An unknown
  // command gets an empty category and action. The system entry puts the name in action and leaves
  // the label empty.
  const Case cases[] = {
      {"LINE", "commonCommands", "drawCommand", "LINE"},
      {"LAYER", "commonCommands", "editCommand", "LAYER"},
      {"QSAVE", "system", "QSAVE", ""},
      {"MYOWNCMD", "", "", "MYOWNCMD"},
      {"line", "", "", "line"},
  };
  CServerMgr server(NoServiceContext());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szCommand);
    WideText strRecord = server.BuildEventJson(WideText(L"{\"CommandName\":\"x\"}"), true);
    CServerMgr::ApplyCommandCategory(WideText::FromUtf8(c.szCommand), strRecord);
    const std::string strOut = U8(strRecord);
    EXPECT_EQ(c.szCategory, StringMember(strOut, "category"));
    EXPECT_EQ(c.szAction, StringMember(strOut, "action"));
    EXPECT_EQ(c.szLabel, StringMember(strOut, "label"));
    // Re-written by the document writer: members in key order, "extra" an object still.
    EXPECT_EQ(0u, strOut.find("{\"action\":")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("\"extra\":{\"CommandName\":\"x\"}"));
  }
}

TEST(ServerMgrEventTest, AppliesCommandCategoryToEveryElementOfAnArray) {
  // Each element of an array gets the three members, and an existing label is replaced.
  WideText strRecord(L"[{\"a\":1},{\"b\":2,\"label\":\"old\"}]");
  CServerMgr::ApplyCommandCategory(WideText(L"LINE"), strRecord);
  EXPECT_EQ(
      "[{\"a\":1,\"action\":\"drawCommand\",\"category\":\"commonCommands\",\"label\":\"LINE\"},"
      "{\"action\":\"drawCommand\",\"b\":2,\"category\":\"commonCommands\",\"label\":\"LINE\"}]",
      U8(strRecord));
}

TEST(ServerMgrEventTest, EmptyCommandOrRecordChangesNothing) {
  // With an empty command the text stays byte for byte, blanks included, so it is not even
  // rewritten.
  WideText strRecord(L"{ \"b\" : 1 }");
  CServerMgr::ApplyCommandCategory(WideText(), strRecord);
  EXPECT_EQ("{ \"b\" : 1 }", U8(strRecord));
  WideText strEmpty;
  CServerMgr::ApplyCommandCategory(WideText(L"LINE"), strEmpty);
  EXPECT_TRUE(strEmpty.empty());
}

TEST(ServerMgrDumpTest, ArchiveNameIsTheFileNameCutAtItsLastDot) {
  struct Case {
    const char* szPath;
    const char* szName;
  };
  // Both slash kinds separate folders, and dots in folder names do not count. A name equal to one
  // of the service's own files, or an empty one, gets a dump- prefix.
  const Case cases[] = {
      {"C:\\Users\\me\\AppData\\dumps\\app.1.dmp", "app.1.zip"},
      {"/var/crash/app.1.dmp", "app.1.zip"},
      {"C:/mixed\\sep/core.dmp", "core.zip"},
      {"C:\\dir.with.dots\\core", "core.zip"},
      {"app.1.dmp", "app.1.zip"},
      {"crash", "crash.zip"},
      // Never one of the service's own names.
      {"", "dump-.zip"},
      {"/tmp/LogsBakdb.dmp", "dump-LogsBakdb.zip"},
      {"C:\\dumps\\LOGSDB.dmp", "dump-LOGSDB.zip"},
      {"/tmp/status.json.dmp", "dump-status.json.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    EXPECT_EQ(c.szName, U8(CServerMgr::MakeDumpArchiveName(WideText::FromUtf8(c.szPath))));
  }
}

TEST(ServerMgrDumpTest, GzipResultsAreMappedAndLogged) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  std::string strBytes;
  // Multiplying by 7919 modulo 251 gives varied bytes rather than one repeated value.
  for (int i = 0; i < 20000; ++i) strBytes += static_cast<char>((i * 7919) % 251);
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("src.bin"), strBytes));
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("empty.bin"), ""));
  struct Case {
    const char* szName;
    std::string strSource, strDest;
    bool blnResult;
    const char* szLog;  // expected log line, or null for none
  };
  // A null szLog means the case must leave the log as it was; each failure adds exactly one line.
  const Case cases[] = {
      {"file", dir.File("src.bin"), dir.File("src.zip"), true, nullptr},
      {"empty file", dir.File("empty.bin"), dir.File("empty.zip"), true, nullptr},
      {"missing source", dir.File("none.bin"), dir.File("none.zip"), false, "打开dmp出错"},
      {"destination in a missing folder", dir.File("src.bin"), dir.File("no/such/dir/x.zip"),
       false, "创建zip文件错误"},
  };
  CServerMgr server(context);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const size_t nLogBefore = context.Log().size();
    EXPECT_EQ(c.blnResult, server.CompressFileToZip(WideText::FromUtf8(c.strSource),
                                                    WideText::FromUtf8(c.strDest)));
    const std::vector<std::string> vecLog = context.Log();
    if (c.szLog) {
      ASSERT_EQ(nLogBefore + 1, vecLog.size());
      EXPECT_EQ(c.szLog, vecLog.back());
    } else {
      EXPECT_EQ(nLogBefore, vecLog.size());
      // Read back with the gzip tool, not with our own code.
      EXPECT_EQ(reportingtest::ReadFile(c.strSource),
                reportingtest::CommandOutput("gzip -dc '" + c.strDest + "'"));
    }
  }
}

// The Base64 text is the base64 tool's, across read chunks too; a refused or failed read
// leaves the output as it was and logs nothing.
TEST(ServerMgrDumpTest, ReadsWholeFileAsBase64WithinItsBound) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  std::string strBytes;
  for (int i = 0; i < 5000; ++i) strBytes += static_cast<char>(i % 256);
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("f.bin"), strBytes));
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("e.bin"), ""));
  // Several chunks of 3 * 64 KiB, and a length that is no multiple of 3.
  std::string strLong;
  // 3 * 3 * 64 KiB + 2 bytes is three full read chunks and 2 more, so the last Base64 group is
  // padded.
  for (int i = 0; i < 3 * 3 * 64 * 1024 + 2; ++i) strLong += static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("long.bin"), strLong));
  // A folder path must be refused like a missing file.
  ASSERT_EQ(0, mkdir(dir.File("folder").c_str(), 0700));
  auto base64Of = [&](const char* szName) {
    return reportingtest::CommandOutput("base64 -w0 '" + dir.File(szName) + "'");
  };
  // All bits set, so there is in effect no bound.
  const uint64_t kUnbounded = ~uint64_t{0};
  const std::string kKept = "kept";
  struct Case {
    const char* szName;
    const char* szFile;
    uint64_t nMaxBytes;
    bool blnResult;
    std::string strExpected;  // the output afterwards; it holds kKept before each read
  };
  // The bound is inclusive: the 5000-byte file passes at 5000 and fails at 4999, and an empty file
  // passes with bound 0.
  const Case cases[] = {
      {"every byte value", "f.bin", kUnbounded, true, base64Of("f.bin")},
      {"empty file", "e.bin", kUnbounded, true, ""},
      {"empty file, bound 0", "e.bin", 0, true, ""},
      {"several read chunks", "long.bin", kUnbounded, true, base64Of("long.bin")},
      {"exactly at the bound", "f.bin", 5000, true, base64Of("f.bin")},
      {"one byte over the bound", "f.bin", 4999, false, kKept},
      {"missing", "missing.bin", kUnbounded, false, kKept},
      {"folder", "folder", kUnbounded, false, kKept},
  };
  CServerMgr server(context);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strOut = kKept;
    EXPECT_EQ(c.blnResult, server.ReadFileAsBase64(dir.File(c.szFile), strOut, c.nMaxBytes));
    EXPECT_EQ(c.strExpected, strOut);
  }
  EXPECT_TRUE(context.Log().empty());
}

// The crash body is encrypted in chunks, the archive's Base64 text made on the way: it
// must be exactly the text the whole payload encrypted at once gives, whatever the sizes
// (around the 3-byte Base64 groups, the 16-byte cipher blocks and the read chunks) and keys.
TEST(ServerMgrDumpTest, StreamedDumpEncryptionEqualsTheOneShotText) {
  TempDir dir;
  // A fixed seed keeps the random cases the same on every run.
  std::mt19937 rng(7);
  auto randomBytes = [&](size_t n) {
    std::string str(n, '\0');
    for (char& c : str) c = static_cast<char>(rng());
    return str;
  };
  struct Case {
    const char* szName;
    std::string strHead;
    std::string strFile;
    std::string strTail;
    std::wstring strKey;
  };
  const std::string strRecordHead = "[{\"type\":\"error\",\"dumpGzipData\":\"";
  const std::string strRecordTail = "\",\"extra\":{\"名\":\"é\"}}]";
  const std::wstring strKey16 = L"0123456789abcdef";
  // Sizes sit around the read chunk of 3 * 64 KiB and include empty parts. The key cases cover a
  // short key, a long multi-byte one and an empty one.
  const Case cases[] = {
      {"empty archive", strRecordHead, "", strRecordTail, strKey16},
      {"one byte", strRecordHead, "x", strRecordTail, strKey16},
      {"two bytes, 16-byte payload", "[\"", "ab", "\"]" + std::string(9, ' '), strKey16},
      {"17 bytes, no head or tail", "", randomBytes(17), "", strKey16},
      {"1000 bytes", strRecordHead, randomBytes(1000), strRecordTail, strKey16},
      {"one read chunk less one", strRecordHead, randomBytes(3 * 64 * 1024 - 1), strRecordTail,
       strKey16},
      {"one read chunk and one", strRecordHead, randomBytes(3 * 64 * 1024 + 1), strRecordTail,
       strKey16},
      {"1 MiB random", strRecordHead, randomBytes(1 << 20), strRecordTail, strKey16},
      {"short key, zero-filled", strRecordHead, randomBytes(50), strRecordTail, L"abc"},
      {"long non-ASCII key, cut at 16 bytes", strRecordHead, randomBytes(50), strRecordTail,
       L"ключ-ключ-ключ-ключ"},
      {"empty payload", "", "", "", strKey16},
      {"empty key", strRecordHead, "abc", strRecordTail, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    ASSERT_TRUE(reportingtest::WriteFile(dir.File("a.zip"), c.strFile));
    // UniqueFd closes the descriptor at the end of each case.
    UniqueFd fd(::open(dir.File("a.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.Get(), 0);
    // The reference is the whole plaintext, the file's Base64 between head and tail, encrypted in
    // one call.
    const std::string strOneShot =
        EncryptText(c.strHead + Base64Encode(c.strFile) + c.strTail, c.strKey);
    // "sid=1&data=" is 11 characters, the length subtracted in the failure message below.
    std::string strOut = "sid=1&data=";  // appended to, never replaced
    ASSERT_TRUE(CServerMgr::AppendEncryptedSplice(c.strHead, fd.Get(), c.strFile.size(),
                                                  c.strTail, c.strKey, strOut));
    EXPECT_TRUE(strOut == "sid=1&data=" + strOneShot) << "lengths " << strOut.size() - 11
                                                      << " and " << strOneShot.size();
    if (!c.strKey.empty()) {
      // EncodedSize takes the plaintext length: the head, the file's Base64 length (n + 2) / 3 *
      // 4, and the tail. For example, 1000 bytes give 1336.
      EXPECT_EQ(strOneShot.size(), CEncryptStream::EncodedSize(c.strHead.size() +
                                                               (c.strFile.size() + 2) / 3 * 4 +
                                                               c.strTail.size()));
    }
    // The same payload fed in uneven pieces.
    const std::string strPlain = c.strHead + Base64Encode(c.strFile) + c.strTail;
    std::string strPieces;
    CEncryptStream stream(c.strKey, strPieces);
    // Piece sizes grow 1, 4, 13, 40 and so on, so pieces end at uneven offsets against the 16-byte
    // blocks; the last piece is cut to what remains.
    for (size_t nAt = 0, nStep = 1; nAt < strPlain.size(); nAt += nStep, nStep = nStep * 3 + 1) {
      ASSERT_TRUE(stream.Update(strPlain.data() + nAt, std::min(nStep, strPlain.size() - nAt)));
    }
    ASSERT_TRUE(stream.Finish());
    EXPECT_TRUE(strPieces == strOneShot);
    // A file that is not the size it was checked at is refused, shorter or longer.
    if (!c.strFile.empty()) {
      std::string strIgnored;
      EXPECT_FALSE(CServerMgr::AppendEncryptedSplice(c.strHead, fd.Get(), c.strFile.size() - 1,
                                                     c.strTail, c.strKey, strIgnored));
      EXPECT_FALSE(CServerMgr::AppendEncryptedSplice(c.strHead, fd.Get(), c.strFile.size() + 1,
                                                     c.strTail, c.strKey, strIgnored));
    }
  }
}

TEST(ServerMgrDumpTest, AttachesThePackedDumpToTheRecord) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  TempDir dumps;  // the host's: a dump is never a file of the database folder
  // The explicit length of 24 keeps the embedded zero byte, which would otherwise end the literal.
  const std::string strDump = std::string("MDMP\0\x01\x02 crash dump bytes", 24) + std::string(3000, 'z');
  ASSERT_TRUE(reportingtest::WriteFile(dumps.File("app.1.dmp"), strDump));
  CServerMgr server(context);

  // A single record, and an array whose every element gets the data.
  struct Case {
    const char* szName;
    const wchar_t* szRecord;
    size_t nElements;
  };
  const Case cases[] = {
      {"object", L"{\"type\":\"error\",\"extra\":{\"a\":1}}", 1},
      {"array", L"[{\"type\":\"error\"},{\"type\":\"error\"}]", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string strOut = server.AttachDumpData(
        WideText(c.szRecord), WideText::FromUtf8(dumps.File("app.1.dmp")));
    rapidjson::Document doc;
    doc.Parse(strOut.c_str());
    ASSERT_FALSE(doc.HasParseError()) << strOut;
    std::vector<const rapidjson::Value*> vecElements;
    // An object is checked as a single element, so both shapes share the loop below.
    if (doc.IsArray()) {
      for (const auto& v : doc.GetArray()) vecElements.push_back(&v);
    } else {
      vecElements.push_back(&doc);
    }
    ASSERT_EQ(c.nElements, vecElements.size());
    for (const rapidjson::Value* pElement : vecElements) {
      ASSERT_TRUE(pElement->HasMember("dumpGzipData"));
      std::string strGunzipped;
      ASSERT_TRUE(reportingtest::Gunzip(Base64Decode(std::string((*pElement)["dumpGzipData"].GetString())),
                                        strGunzipped));
      EXPECT_EQ(strDump, strGunzipped);
    }
  }
  // The archive is kept in the database folder, named after the dump cut at its last dot.
  EXPECT_TRUE(reportingtest::Exists(dir.File("app.1.zip")));  // in the database folder
}

namespace {

// The Base64 text of "dumpGzipData" gunzipped, "<absent>" without the member, or
// "<undecodable>".
std::string AttachedDump(const std::string& strRecord) {
  rapidjson::Document doc;
  doc.Parse(strRecord.c_str());
  // A third outcome, for text that is not a JSON object.
  if (doc.HasParseError() || !doc.IsObject()) return "<not an object>";
  if (!doc.HasMember("dumpGzipData")) return "<absent>";
  std::string strGunzipped;
  if (!reportingtest::Gunzip(Base64Decode(std::string(doc["dumpGzipData"].GetString())),
                             strGunzipped))
    return "<undecodable>";
  return strGunzipped;
}

// Gzips a text with the gzip tool to plant an archive of known content in the database folder.
std::string GzipText(const TempDir& dir, const std::string& strText) {
  EXPECT_TRUE(reportingtest::WriteFile(dir.File("plain.tmp"), strText));
  return reportingtest::CommandOutput("gzip -c '" + dir.File("plain.tmp") + "'");
}

}  // namespace

// Only a regular file within "MaxDumpSize" is packed; an archive of the dump's name already
// in the database folder is attached when the dump itself cannot be packed, under the same
// bound. Nothing here may block: a FIFO and /dev/zero are refused before any read.
// An archive that lies in the folder under the dump's name is no proof that it was packed
// from this crash's dump: it is never attached and never overwritten.
TEST(ServerMgrDumpTest, PacksOnlyBoundedRegularDumpsAndNeverAttachesAStrangersArchive) {
  struct Case {
    const char* szName;
    std::string strDumpName;  // in the host's folder
    std::function<void(const std::string& strDump)> fnMakeDump;
    std::string strOldArchive;  // plain text gzipped into the archive's place ("" none)
    std::string strExpected;    // AttachedDump of the result
    const char* szLogPart;      // a log line holds it ("" none expected)
  };
  // A small bound, so 4096 bytes are at it and 4097 are over.
  const int64_t kMax = 4096;
  // Makes a case action that writes the given text as the dump file.
  auto write = [](const std::string& strText) {
    return [strText](const std::string& strDump) {
      ASSERT_TRUE(reportingtest::WriteFile(strDump, strText));
    };
  };
  const std::string strOk(kMax, 'k');
  // Each case gives the expected attached content, or <absent>, and a log fragment. An old archive
  // is never attached in place of a missing or refused dump.
  const Case cases[] = {
      {"regular file at the bound", "ok.dmp", write(strOk), "", strOk, ""},
      {"regular file at the bound, beside an old archive", "ok2.dmp", write(strOk), "old", strOk,
       ""},
      {"link to a regular file", "link.dmp",
       [&](const std::string& strDump) {
         ASSERT_TRUE(reportingtest::WriteFile(strDump + ".target", "linked"));
         // The link is followed, and its target's bytes are what gets attached.
         ASSERT_EQ(0, symlink((strDump + ".target").c_str(), strDump.c_str()));
       },
       "", "linked", ""},
      {"one byte over the bound", "big.dmp", write(strOk + "x"), "", "<absent>", "dump not packed"},
      {"over the bound, beside an old archive", "big2.dmp", write(strOk + "x"), "old crash",
       "<absent>", "dump not packed"},
      {"link to /dev/zero", "zero.dmp",
       [](const std::string& strDump) { ASSERT_EQ(0, symlink("/dev/zero", strDump.c_str())); }, "",
       "<absent>", "dump not packed"},
      {"FIFO without a writer", "fifo.dmp",
       [](const std::string& strDump) { ASSERT_EQ(0, mkfifo(strDump.c_str(), 0600)); }, "",
       "<absent>", "dump not packed"},
      {"folder", "dir.dmp",
       [](const std::string& strDump) { ASSERT_EQ(0, mkdir(strDump.c_str(), 0700)); }, "",
       "<absent>", "dump not packed"},
      {"missing, no archive", "gone.dmp", [](const std::string&) {}, "", "<absent>", "打开dmp出错"},
      {"missing, beside an old archive", "gone2.dmp", [](const std::string&) {},
       "from an earlier pass", "<absent>", "打开dmp出错"},
  };
  TempDir dir;
  FakeServiceContext context(dir.Path());
  TempDir dumps;  // the host's: a dump is never a file of the database folder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    const std::string strDump = dumps.File(c.strDumpName);
    c.fnMakeDump(strDump);
    // The archive path the manager would use for this dump in the database folder.
    const std::string strArchive =
        dir.File(U8(CServerMgr::MakeDumpArchiveName(WideText::FromUtf8(strDump))));
    if (!c.strOldArchive.empty()) {
      std::string strGz = GzipText(dir, c.strOldArchive);
      if (c.strOldArchive.size() > static_cast<size_t>(kMax)) {
        // Over the bound as a file: incompressible filler after the gzip member.
        strGz += std::string(static_cast<size_t>(kMax), '\x7f');
      }
      ASSERT_TRUE(reportingtest::WriteFile(strArchive, strGz));
    }
    const size_t nLogBefore = context.Log().size();
    // A fresh manager per case shares the one context and its log; the bound is set after
    // construction.
    CServerMgr server(context);
    server.TEST_SetMaxDumpSize(kMax);
    const std::string strOut = server.AttachDumpData(
        WideText(L"{\"type\":\"error\",\"extra\":{\"a\":1}}"), WideText::FromUtf8(strDump));
    EXPECT_EQ(c.strExpected, AttachedDump(strOut)) << strOut.substr(0, 200);
    // The old archive must still hold its own text.
    if (!c.strOldArchive.empty()) {
      std::string strOld;
      ASSERT_TRUE(reportingtest::Gunzip(reportingtest::ReadFile(strArchive), strOld));
      EXPECT_EQ(c.strOldArchive, strOld) << "never overwritten";
    }
    // The other members are kept whatever happened to the dump.
    EXPECT_NE(std::string::npos, strOut.find("\"type\"")) << strOut.substr(0, 200);
    bool blnLogged = false;
    const std::vector<std::string> vecLog = context.Log();
    // Only lines added by this case count, and an empty szLogPart expects none to match.
    for (size_t i = nLogBefore; i < vecLog.size(); ++i)
      blnLogged |= *c.szLogPart && vecLog[i].find(c.szLogPart) != std::string::npos;
    EXPECT_EQ(*c.szLogPart != '\0', blnLogged);
  }
}

// A dump is a file the host wrote: procfs views, the service's folder and files (by any
// name), FIFOs and empty files are refused with their reason, nothing is packed for them
// and the record goes without "dumpGzipData".
TEST(ServerMgrDumpTest, OnlyAFileTheHostWroteIsAttached) {
  TempDir dir;  // the database folder
  TempDir dumps;
  FakeServiceContext context(dir.Path());
  // The cases come from the support code, built against the database folder and the host's folder.
  for (const testsupport::DumpCase& c : testsupport::MakeDumpCases(dir.Path(), dumps.Path())) {
    SCOPED_TRACE(c.szName);
    const size_t nLogBefore = context.Log().size();
    CServerMgr server(context);
    const std::string strOut = server.AttachDumpData(
        WideText(L"{\"type\":\"error\",\"extra\":{\"a\":1}}"), WideText::FromUtf8(c.strPath));
    const std::string strArchive =
        dir.File(U8(CServerMgr::MakeDumpArchiveName(WideText::FromUtf8(c.strPath))));
    std::string strLog;
    const std::vector<std::string> vecLog = context.Log();
    for (size_t i = nLogBefore; i < vecLog.size(); ++i) strLog += vecLog[i] + "\n";
    // A refusal means no data, a log line naming the reason and the path, and no archive file.
    if (c.szRefusal) {
      EXPECT_EQ("<absent>", AttachedDump(strOut)) << strOut.substr(0, 200);
      EXPECT_NE(std::string::npos, strLog.find("dump not packed")) << strLog;
      EXPECT_NE(std::string::npos,
                strLog.find("dump refused (" + std::string(c.szRefusal) + "): " + c.strPath))
          << strLog;
      EXPECT_FALSE(reportingtest::Exists(strArchive)) << "nothing packed, nothing reserved";
    } else {
      EXPECT_EQ(testsupport::GoodDumpBytes(), AttachedDump(strOut)) << strLog;
    }
    EXPECT_NE(std::string::npos, strOut.find("\"type\"")) << strOut.substr(0, 200);
  }
}

// The archive packed for a crash is linked to it by a side record: a later pass whose dump
// is gone attaches that archive, and no other crash ever gets it.
TEST(ServerMgrDumpTest, AnArchiveIsAttachedOnlyToTheCrashItWasPackedFor) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  TempDir dumps;  // the host's: a dump is never a file of the database folder
  const std::string strDump = dumps.File("app.dmp");
  ASSERT_TRUE(reportingtest::WriteFile(strDump, "the crash's dump"));
  const WideText strRecord(L"{\"type\":\"error\"}");
  const std::string strCrash = R"({"MsgType":4,"MsgData":"first"})";
  CServerMgr server(context);
  // Passing the crash text links the archive to this crash through a side file named after the
  // archive with .crash added.
  EXPECT_EQ("the crash's dump",
            AttachedDump(server.AttachDumpData(strRecord, WideText::FromUtf8(strDump), strCrash)));
  EXPECT_TRUE(reportingtest::Exists(dir.File("app.zip.crash")));
  // With the dump gone, only the side record decides whether the archive is used.
  ASSERT_EQ(0, std::remove(strDump.c_str()));  // the host deleted its dump
  struct Case {
    const char* szName;
    std::string strCrash;
    std::string strExpected;
  };
  // Only the exact same crash text gets the old archive; another crash, or none, gets nothing.
  const Case cases[] = {
      {"the same crash, a later pass", strCrash, "the crash's dump"},
      {"another crash naming the same dump", R"({"MsgType":4,"MsgData":"second"})", "<absent>"},
      {"no crash text", "", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.strExpected, AttachedDump(server.AttachDumpData(
                                 strRecord, WideText::FromUtf8(strDump), c.strCrash)));
  }
  // The dump is back (same name, other bytes): the first crash keeps its own archive, a new
  // crash gets a fresh one beside it.
  ASSERT_TRUE(reportingtest::WriteFile(strDump, "another dump"));
  // The first crash keeps its own archive even though the dump now holds other bytes.
  EXPECT_EQ("the crash's dump",
            AttachedDump(server.AttachDumpData(strRecord, WideText::FromUtf8(strDump), strCrash)));
  EXPECT_EQ("another dump", AttachedDump(server.AttachDumpData(
                                strRecord, WideText::FromUtf8(strDump), "{\"other\":1}")));
  // The new crash's archive is named with a _1 suffix rather than overwriting app.zip.
  EXPECT_TRUE(reportingtest::Exists(dir.File("app_1.zip")));
}

TEST(ServerMgrDumpTest, MaxDumpSizeIsReadFromTheConfiguration) {
  struct Case {
    const char* szName;
    const char* szConfig;
    int64_t nExpected;
  };
  // Only a number from 0 up to the ceiling is taken; a negative, larger or non-number value gives
  // the default. 4294967296 is 2^32, above the ceiling of 1073741824, which is 2^30.
  const Case cases[] = {
      {"absent", R"({"AppId":"1"})", CServerMgr::kDefaultMaxDumpSize},
      {"a number", R"({"MaxDumpSize":1048576})", 1048576},
      {"zero packs only empty dumps", R"({"MaxDumpSize":0})", 0},
      {"negative", R"({"MaxDumpSize":-5})", CServerMgr::kDefaultMaxDumpSize},
      {"over the ceiling", R"({"MaxDumpSize":4294967296})", CServerMgr::kDefaultMaxDumpSize},
      {"at the ceiling", R"({"MaxDumpSize":1073741824})", CServerMgr::kMaxDumpSizeCeiling},
      {"text", R"({"MaxDumpSize":"big"})", CServerMgr::kDefaultMaxDumpSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CServerMgr server(NoServiceContext());
    server.TEST_SetMaxDumpSize(12345);  // every configuration sets it anew
    server.InitServerConfig(WideText::FromUtf8(c.szConfig));
    EXPECT_EQ(c.nExpected, server.TEST_GetMaxDumpSize());
  }
}

// Archives are private whatever the umask and the source's mode, and a packing that fails
// leaves no partial archive behind.
TEST(ServerMgrDumpTest, ArchivesArePrivateAndFailedPackingsLeaveNothing) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  TempDir dumps;  // the host's: a dump is never a file of the database folder
  // With umask 0, a file keeps whatever mode it was created with, so the 0600 checked below must
  // come from the manager.
  const mode_t previous = umask(0);
  ASSERT_TRUE(reportingtest::WriteFile(dumps.File("app.dmp"), std::string(5000, 'd')));
  // A world-readable source shows the archive's mode is not copied from it.
  ASSERT_EQ(0, chmod(dumps.File("app.dmp").c_str(), 0644));
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("LogsBakdb.db"), std::string(5000, 'b')));
  // An existing 0666 archive must still end at 0600 after packing over it.
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("LogsBakdb.zip"), "stale"));
  ASSERT_EQ(0, chmod(dir.File("LogsBakdb.zip").c_str(), 0666));
  CServerMgr server(context);
  // Packs app.dmp into app.zip in the database folder; only the archive's mode is checked below.
  AttachedDump(server.AttachDumpData(WideText(L"{}"), WideText::FromUtf8(dumps.File("app.dmp"))));
  EXPECT_TRUE(server.CompressFileToZip(WideText::FromUtf8(dir.File("LogsBakdb.db")),
                                       WideText::FromUtf8(dir.File("LogsBakdb.zip"))));
  umask(previous);
  for (const char* szArchive : {"app.zip", "LogsBakdb.zip"}) {
    SCOPED_TRACE(szArchive);
    struct stat st {};
    ASSERT_EQ(0, stat(dir.File(szArchive).c_str(), &st));
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }

  // A write that fails half-way (the file-size limit stands in for a full disk).
  std::mt19937 rng(7);
  std::string strBig(400000, '\0');
  for (char& ch : strBig) ch = static_cast<char>(rng());  // does not compress below the limit
  ASSERT_TRUE(reportingtest::WriteFile(dir.File("big.db"), strBig));
  struct rlimit previousLimit {};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previousLimit));
  struct sigaction ignore {}, previousAction {};
  // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
  // process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &previousAction));
  struct rlimit small = previousLimit;
  // A 64 KiB soft limit; the 400000 random bytes compress to far more than that.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const bool blnPacked = server.CompressFileToZip(WideText::FromUtf8(dir.File("big.db")),
                                                  WideText::FromUtf8(dir.File("big.zip")));
  // The limit and the signal action are restored before any check, so a failed expectation cannot
  // leave them set.
  setrlimit(RLIMIT_FSIZE, &previousLimit);
  sigaction(SIGXFSZ, &previousAction, nullptr);
  EXPECT_FALSE(blnPacked);
  // The partial archive must be removed after the failed write.
  EXPECT_FALSE(reportingtest::Exists(dir.File("big.zip")));
  EXPECT_EQ(1u, context.CountLog("压缩dmp文件出错"));
  EXPECT_TRUE(reportingtest::Exists(dir.File("big.db")));  // the source is never touched
}

TEST(ServerMgrLogTest, MasksEveryLicenceKeyValue) {
  struct Case {
    const char* szName;
    const char* szIn;
    const char* szOut;
  };
  // Keys match in any case and with blanks around the colon. Only string values are replaced,
  // empty ones included. The word as a value, not a key, stays. A value whose closing quote never
  // comes hides the rest of the text.
  const Case cases[] = {
      {"built record", R"([{"licenseType":"t","licensekey":"ABC-123","screen":"1x1"}])",
       R"([{"licenseType":"t","licensekey":"***","screen":"1x1"}])"},
      {"escaped quote inside", R"({"licensekey":"a\"b\\","x":1})", R"({"licensekey":"***","x":1})"},
      {"other case, blanks around the colon", R"({"LicenseKey" : "k1","extra":{"licenseKey":"k2"}})",
       R"({"LicenseKey" : "***","extra":{"licenseKey":"***"}})"},
      {"empty value", R"({"licensekey":""})", R"({"licensekey":"***"})"},
      {"not a string value", R"({"licensekey":12,"b":"licensekey"})",
       R"({"licensekey":12,"b":"licensekey"})"},
      {"no key", R"([{"a":"b"}])", R"([{"a":"b"}])"},
      {"unterminated value hides the rest", R"({"licensekey":"abc)", R"({"licensekey":"***)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.szOut, U8(CServerMgr::MaskLicenseKey(WideText::FromUtf8(c.szIn))));
  }
}

TEST(ServerMgrUploadTest, NothingIsSentOrLoggedWhileUploadingIsOff) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  // With uploading off, batches and crash records return false.
  context.m_blnUpload = false;
  reportingtest::CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  CServerMgr server(context);
  server.InitServerConfig(WideText::FromUtf8(collector.ConfigText()));
  const std::string strUser = R"({"MsgType":2,"MsgApp":"4","MsgData":{"UserId":1}})";
  const std::string strFault = R"({"MsgType":4,"MsgApp":"4","MsgData":"{\"DumpFileName\":\"x.dmp\"}"})";
  EXPECT_FALSE(server.SendRecordBatch({strUser}, false));
  EXPECT_FALSE(server.SendCrashRecord(strFault));
  // With uploading on, an empty batch and an empty crash text still send nothing and return false.
  context.m_blnUpload = true;
  EXPECT_FALSE(server.SendRecordBatch({}, false));
  EXPECT_FALSE(server.SendCrashRecord(std::string()));
  EXPECT_TRUE(collector.Server().GetRequests().empty());
  // Not even a log line, so no path got as far as building a request.
  EXPECT_TRUE(context.Log().empty());
}
