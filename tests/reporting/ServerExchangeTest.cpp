// CServerMgr against a real HTTPS collection server on a loopback port: the key exchange
// and upload on the wire, byte for byte, the session-error resend, refused and untrusted
// peers, and replies that are not answers.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reporting/ReportingTestSupport.h"
#include "reporting/ServerMgr.h"
#include "store/StatisticalObjMgr.h"
#include "support/Hex.h"

using collector::CollectorOptions;
using collector::CollectorRequest;
using reportingtest::CollectorFixture;
using reportingtest::FakeServiceContext;
using reportingtest::TempDir;

using testsupport::Hex;

namespace {

std::string U8(const WideText& s) { return s.ToUtf8String(); }

// The upload body as the wire format defines it, built with the openssl and base64 tools:
// sid=<sid>&lang=<lang>&data=<Base64 of AES-128-ECB(PKCS#7) of the payload's UTF-8>.
std::string ExpectedUploadBody(const TempDir& dir, const std::string& strSid,
                               const std::string& strLang, const std::string& strKey,
                               const std::string& strPayload) {
  // The payload's UTF-8 bytes go to a file so openssl encrypts exactly those bytes; openssl enc
  // pads with PKCS#7 unless told otherwise.
  const std::string strFile = dir.File("payload.txt");
  reportingtest::WriteFile(strFile, strPayload);
  // Only the key's first 16 bytes are used, hex-encoded for -K, and ECB takes no IV. base64 -w0
  // keeps the text on one line, as the data field carries it.
  const std::string strData =
      reportingtest::CommandOutput("openssl enc -aes-128-ecb -K " + Hex(strKey.substr(0, 16)) +
                                   " -in '" + strFile + "' | base64 -w0");
  return "sid=" + strSid + "&lang=" + strLang + "&data=" + strData;
}

// Request paths in arrival order, used to check the sequence of key exchanges and uploads.
std::vector<std::string> Paths(const std::vector<CollectorRequest>& vecRequests) {
  std::vector<std::string> vecOut;
  for (const CollectorRequest& r : vecRequests) vecOut.push_back(r.strPath);
  return vecOut;
}

const std::string kRsa = collector::kKeyExchangePath;
const std::string kSend = collector::kUploadPath;

}  // namespace

TEST(ServerExchangeTest, KeyExchangeRequestMatchesTheWireFormat) {
  struct Case {
    const char* szName;
    const char* szConfigExtra;
    const char* szLang;
  };
  // The configuration key is spelled Lange; without it the client falls back to zh-cn.
  const Case cases[] = {
      {"default language", "", "zh-cn"},
      {"configured language", ",\"Lange\":\"en-us\"", "en-us"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    FakeServiceContext context(dir.Path());
    CollectorFixture collector(dir);
    ASSERT_TRUE(collector.Started());
    CServerMgr server(context);
    server.InitServerConfig(WideText::FromUtf8(collector.ConfigText(c.szConfigExtra)));
    ServerResult result;
    // result.code is streamed into the failure message, so a transport code shows when the
    // exchange fails.
    ASSERT_TRUE(server.InitClientCryptDesKey(&result)) << result.code;
    EXPECT_EQ(0, result.code);

    const std::vector<CollectorRequest> vecRequests = collector.Server().GetRequests();
    ASSERT_EQ(1u, vecRequests.size());
    const CollectorRequest& request = vecRequests[0];
    EXPECT_EQ(kRsa, request.strPath);
    EXPECT_EQ("application/x-www-form-urlencoded", request.strContentType);
    const std::string strSid = U8(server.TEST_GetSid());
    // The fields come in the fixed order sid, lang, pk; find returning 0 proves the body starts
    // with exactly this text.
    const std::string strPrefix = "sid=" + strSid + "&lang=" + c.szLang + "&pk=";
    ASSERT_EQ(0u, request.strBody.find(strPrefix)) << request.strBody;
    // The PEM goes in raw: its line breaks and Base64 characters unchanged.
    const std::string strPem = request.strBody.substr(strPrefix.size());
    EXPECT_EQ(0u, strPem.find("-----BEGIN PUBLIC KEY-----\n"));
    // The trailer is 24 characters plus its newline, 25 bytes, so finding it at size - 25 proves
    // it ends the body.
    EXPECT_EQ(strPem.size() - 25, strPem.find("-----END PUBLIC KEY-----\n"));
    // No percent sign means the PEM was not URL-encoded.
    EXPECT_EQ(std::string::npos, strPem.find('%'));
    // At least a header, a trailer and two Base64 lines in between.
    EXPECT_GE(std::count(strPem.begin(), strPem.end(), '\n'), 4);
    reportingtest::WriteFile(dir.File("pk.pem"), strPem);
    // openssl parses the key on its own and prints its bit size and public exponent, checked
    // below.
    const std::string strText = reportingtest::CommandOutput("openssl pkey -pubin -in '" +
                                                             dir.File("pk.pem") + "' -noout -text");
    EXPECT_NE(std::string::npos, strText.find("(1024 bit)")) << strText;
    EXPECT_NE(std::string::npos, strText.find("Exponent: 3 ")) << strText;

    // The session is the collector's key under the id that was sent.
    EXPECT_EQ(strSid, server.TEST_GetSessionSid());
    // The collector keeps the key it issued under each sid; the client must hold the same bytes.
    EXPECT_EQ(collector.Server().GetSessionKey(strSid), server.TEST_GetDesKey());
    EXPECT_EQ(16u, server.TEST_GetDesKey().size());
  }
}

TEST(ServerExchangeTest, FirstUploadMakesASessionThenMatchesTheWireFormat) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  CServerMgr server(context);
  server.InitServerConfig(WideText::FromUtf8(collector.ConfigText()));
  // Characters outside ASCII and ones Base64 and forms treat specially.
  const std::string strPayload =
      R"([{"type":"event","extra":{"name":"圆 + 线/弧 = 图","n":1}},{"type":"event","extra": {}}])";
  ServerResult result;
  ASSERT_TRUE(server.SendDataToSrv(strPayload, &result)) << result.code;
  EXPECT_EQ(0, result.code);

  const std::vector<CollectorRequest> vecRequests = collector.Server().GetRequests();
  // Without a session, the first upload makes one key exchange first, in that order.
  ASSERT_EQ((std::vector<std::string>{kRsa, kSend}), Paths(vecRequests));
  const std::string strSid = U8(server.TEST_GetSid());
  ASSERT_FALSE(strSid.empty());
  EXPECT_EQ(0u, vecRequests[0].strBody.find("sid=" + strSid + "&"));
  EXPECT_EQ("application/x-www-form-urlencoded", vecRequests[1].strContentType);
  // The body is compared byte for byte with one built by external tools under the key the client
  // holds, so padding, Base64 alphabet and field order must all agree.
  EXPECT_EQ(ExpectedUploadBody(dir, strSid, "zh-cn", server.TEST_GetDesKey(), strPayload),
            vecRequests[1].strBody);
  // The collector's own reading of the uploaded data must equal the payload that was sent.
  EXPECT_EQ(strPayload, vecRequests[1].strPayload);
  // Two records, one per element of the payload array.
  EXPECT_EQ(2u, collector.Server().GetRecords().size());

  // The session is reused: a second upload needs no exchange.
  ASSERT_TRUE(server.SendDataToSrv("[]", &result));
  // Only one more upload appears; no second exchange.
  EXPECT_EQ((std::vector<std::string>{kRsa, kSend, kSend}), Paths(collector.Server().GetRequests()));
}

TEST(ServerExchangeTest, SessionErrorCausesOneExchangeAndOneResend) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorOptions options;
  // The collector answers the first upload with the session-error code, 2000003 below.
  options.bSessionErrorFirst = true;
  CollectorFixture collector(dir, options);
  ASSERT_TRUE(collector.Started());
  CServerMgr server(context);
  server.InitServerConfig(WideText::FromUtf8(collector.ConfigText()));
  const std::string strUser = R"({"MsgType":2,"MsgApp":"4","MsgData":{"UserId":1}})";
  EXPECT_TRUE(server.SendRecordBatch({strUser}, false));

  const std::vector<CollectorRequest> vecRequests = collector.Server().GetRequests();
  // One refused upload, one fresh exchange, one resend, and no further tries.
  ASSERT_EQ((std::vector<std::string>{kRsa, kSend, kRsa, kSend}), Paths(vecRequests));
  EXPECT_EQ(2000003, vecRequests[1].nAnswerCode);
  EXPECT_EQ(0, vecRequests[3].nAnswerCode);
  // The same session id throughout; the resend is encrypted under the new key.
  for (const CollectorRequest& r : vecRequests) EXPECT_EQ(U8(server.TEST_GetSid()), r.strSid);
  EXPECT_NE(vecRequests[1].strBody, vecRequests[3].strBody);
  EXPECT_EQ(vecRequests[1].strPayload, vecRequests[3].strPayload);
  ASSERT_EQ(1u, collector.Server().GetRecords().size());
  // Only the resend's record is stored; nRequest 4 ties it to the collector's fourth request.
  EXPECT_EQ(4u, collector.Server().GetRecords()[0].nRequest);
}

TEST(ServerExchangeTest, RepliesAreJudgedOnlyWhenTheyAreTheServersJson) {
  struct Case {
    const char* szName;
    int nAnswerCode;
    const char* szUploadReply;
    bool blnResult;
    int32_t nResultCode;
    const char* szMsg;
    SendOutcome outcome;
  };
  // A nonzero server code is a refusal. A reply that is not a JSON object reads as code 101 with
  // "error formatting" and stays unjudged. A JSON object without a code counts as accepted.
  const Case cases[] = {
      {"server code", 5, "", false, 5, "refused", SendOutcome::kRefused},
      {"error page instead of an answer", 0, "<html><body>502 Bad Gateway</body></html>", false,
       101, "error formatting", SendOutcome::kUnjudged},
      {"JSON without a code is accepted", 0, "{\"msg\":\"ok\"}", true, 0, "ok",
       SendOutcome::kAccepted},
      {"JSON that is not an object", 0, "[1,2]", false, 101, "error formatting",
       SendOutcome::kUnjudged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    FakeServiceContext context(dir.Path());
    CollectorOptions options;
    options.nAnswerCode = c.nAnswerCode;
    options.strUploadReply = c.szUploadReply;
    CollectorFixture collector(dir, options);
    ASSERT_TRUE(collector.Started());
    CServerMgr server(context);
    server.InitServerConfig(WideText::FromUtf8(collector.ConfigText()));
    ServerResult result;
    // Each case runs one exchange and one upload; none of these replies is the session error, so
    // nothing is resent.
    EXPECT_EQ(c.blnResult, server.ResendOnSessionError("[{\"a\":1}]", &result));
    EXPECT_EQ(c.nResultCode, result.code);
    EXPECT_EQ(c.szMsg, U8(result.msg));
    EXPECT_EQ(c.outcome, server.GetLastOutcome());
    // Never a second try within the send: a refusal is final, an unjudged send is the
    // pass's to retry later.
    EXPECT_EQ((std::vector<std::string>{kRsa, kSend}), Paths(collector.Server().GetRequests()));
  }
}

TEST(ServerExchangeTest, UnreachableOrUntrustedServerGivesTransportCode) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  // This fixture's server is never configured as the target here, so it must record no request.
  CollectorFixture trusted(dir);  // its CA is the one the client trusts
  ASSERT_TRUE(trusted.Started());
  TempDir otherDir;
  collector::CollectorOptions options;
  options.strCaOutFile = otherDir.File("other-ca.pem");
  // Its CA goes to another folder, so the client has no way to trust its certificate.
  collector::CCollectorServer untrusted(options);  // signed by a CA nobody trusts
  std::string strError;
  ASSERT_TRUE(untrusted.Start(strError)) << strError;
  // A port nothing listens on: start and stop a third server to learn one.
  int nRefusedPort = 0;
  {
    collector::CCollectorServer probe(collector::CollectorOptions{});
    ASSERT_TRUE(probe.Start(strError)) << strError;
    nRefusedPort = probe.GetPort();
  }

  struct Case {
    const char* szName;
    std::string strBase;
    int32_t nCode;  // libcurl result
  };
  const Case cases[] = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(nRefusedPort), 7},
      {"certificate from an unknown CA", untrusted.GetBaseUrl(), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CServerMgr server(context);
    // Both URLs point at the case's base, so the exchange and the upload both meet the failure.
    server.InitServerConfig(WideText::FromUtf8("{\"ClientRsa\":\"" + c.strBase + kRsa +
                                               "\",\"SendEvents\":\"" + c.strBase + kSend + "\"}"));
    ServerResult result;
    EXPECT_FALSE(server.InitClientCryptDesKey(&result));
    EXPECT_EQ(c.nCode, result.code);
    // A failed exchange leaves no key and no session id behind.
    EXPECT_TRUE(server.TEST_GetDesKey().empty());
    EXPECT_TRUE(server.TEST_GetSessionSid().empty());
    // The failed request is logged exactly once, with its body starting at the sid.
    EXPECT_EQ(1u, context
                      .LogStartingWith(" InitClientCryptDesKey request failed : sid=" +
                                       U8(server.TEST_GetSid()) + "&")
                      .size());
    // The upload makes its own attempt at a session and sends nothing without one.
    EXPECT_FALSE(server.SendDataToSrv("[]", &result));
  }
  // Neither server recorded a request: the refused port has no listener, and the untrusted server
  // never got past the handshake to a request.
  EXPECT_TRUE(untrusted.GetRequests().empty());
  EXPECT_TRUE(trusted.Server().GetRequests().empty());
  untrusted.Stop();
}

TEST(ServerExchangeTest, LicenceKeyIsMaskedInTheLogUnlessDebugging) {
  struct Case {
    const char* szName;
    bool blnDebug;
    const char* szLogged;
  };
  const Case cases[] = {
      {"debug off", false, "***"},
      {"debug on", true, "SECRET-KEY-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    TempDir dir;
    FakeServiceContext context(dir.Path());
    // The debug flag decides whether the key shows in clear and whether the extra request and
    // result lines are logged.
    context.m_blnDebug = c.blnDebug;
    CollectorFixture collector(dir);
    ASSERT_TRUE(collector.Started());
    CStatisticalObjMgr product;
    // A distinctive key, so any clear copy in the log can be counted.
    product.m_strLicenseKey = L"SECRET-KEY-42";
    CServerMgr server(context);
    server.InitServerConfig(WideText::FromUtf8(collector.ConfigText()));
    // The product object supplies the licence key that goes into each record.
    server.SetStatObjMgr(&product);
    ASSERT_TRUE(server.SendRecordBatch({R"({"MsgType":2,"MsgApp":"4","MsgData":{"UserId":1}})"}, false));
    // One origin-request line for the single upload; the key inside it is masked unless debugging.
    const auto vecLines = context.LogStartingWith(" SendDataToSrv origin request : ");
    ASSERT_EQ(1u, vecLines.size());
    EXPECT_NE(std::string::npos,
              vecLines[0].find(std::string("\"licensekey\":\"") + c.szLogged + "\""))
        << vecLines[0];
    // Counts every log line that holds the key in clear, whatever its prefix.
    size_t nClear = 0;
    for (const std::string& strLine : context.Log()) {
      nClear += strLine.find("SECRET-KEY-42") != std::string::npos;
    }
    // Debug mode logs the request and the result of the upload besides the payload.
    EXPECT_EQ(c.blnDebug ? 1u : 0u, nClear);
    EXPECT_EQ(c.blnDebug ? 1u : 0u, context.LogStartingWith(" SendDataToSrv result : ").size());
    EXPECT_EQ(c.blnDebug ? 1u : 0u,
              context.LogStartingWith(" InitClientCryptDesKey request : sid=").size());
    // The server receives the key itself.
    ASSERT_EQ(1u, collector.Server().GetRecords().size());
    // Masking touches only the log; the uploaded record holds the real key.
    EXPECT_NE(std::string::npos,
              collector.Server().GetRecords()[0].strJson.find("\"licensekey\":\"SECRET-KEY-42\""));
  }
}

TEST(ServerExchangeTest, CrashRecordCarriesItsDumpAndBatchesSkipRowsWithoutData) {
  TempDir dir;
  FakeServiceContext context(dir.Path());
  CollectorFixture collector(dir);
  ASSERT_TRUE(collector.Started());
  // 70000 bytes of one value compress to a small archive; the log-length check below still proves
  // the Base64 text is left out.
  const std::string strDump(70000, '\x5a');
  // The host's dump lies outside the service's folder: one inside it is never sent.
  TempDir hostDir;
  ASSERT_TRUE(reportingtest::WriteFile(hostDir.File("app.1.dmp"), strDump));
  CServerMgr server(context);
  server.InitServerConfig(WideText::FromUtf8(collector.ConfigText()));

  // MsgData is a JSON string with escaped JSON inside, as RotatedDb::Fault writes it;
  // NoBreakDownTime 3 must come out in the record's extra.
  const std::string strFault = "{\"MsgType\":4,\"MsgApp\":\"9\",\"MsgData\":\"{\\\"DumpFileName\\\":\\\"" +
                               hostDir.File("app.1.dmp") + "\\\",\\\"NoBreakDownTime\\\":3}\"}";
  ASSERT_TRUE(server.SendCrashRecord(strFault));
  // The middle record has no MsgData and is left out, so this batch sends two records.
  const std::vector<std::string> vecBatch = {
      R"({"MsgType":2,"MsgApp":"4","MsgData":{"UserId":1}})",
      R"({"MsgType":2,"MsgApp":"4"})",
      R"({"MsgType":2,"MsgApp":"4","MsgData":{"UserId":3}})",
  };
  ASSERT_TRUE(server.SendRecordBatch(vecBatch, false));
  // A batch whose only record lacks MsgData still makes one upload.
  ASSERT_TRUE(server.SendRecordBatch({R"({"MsgType":2})"}, false));  // sends "[]"

  const std::vector<CollectorRequest> vecRequests = collector.Server().GetRequests();
  // One exchange serves all three uploads.
  ASSERT_EQ((std::vector<std::string>{kRsa, kSend, kSend, kSend}), Paths(vecRequests));
  EXPECT_EQ(1u, vecRequests[1].nRecords);
  EXPECT_EQ(2u, vecRequests[2].nRecords);
  EXPECT_EQ("[]", vecRequests[3].strPayload);

  const auto vecRecords = collector.Server().GetRecords();
  ASSERT_EQ(3u, vecRecords.size());
  rapidjson::Document crash;
  crash.Parse(vecRecords[0].strJson.c_str());
  ASSERT_TRUE(crash.IsObject());
  // A crash record has type error, not event.
  EXPECT_STREQ("error", crash["type"].GetString());
  EXPECT_EQ(3, crash["extra"]["NoBreakDownTime"].GetInt());
  std::string strGunzipped;
  // The base64 tool decodes the text and the result is gunzipped, so neither step uses the
  // client's own code.
  ASSERT_TRUE(reportingtest::Gunzip(
      reportingtest::CommandOutput("printf %s '" + std::string(crash["dumpGzipData"].GetString()) +
                                   "' | base64 -d"),
      strGunzipped));
  EXPECT_EQ(strDump, strGunzipped);
  // The log shows the dump's Base64 text by its length only: the request line of the crash
  // record names it, and holds none of it.
  const std::string strBase64 = crash["dumpGzipData"].GetString();
  const std::vector<std::string> vecOrigin = context.LogStartingWith(" SendDataToSrv origin request : ");
  ASSERT_EQ(3u, vecOrigin.size());
  // The value is replaced by its length, for example "(1234 Base64 characters)".
  EXPECT_NE(std::string::npos,
            vecOrigin[0].find("\"dumpGzipData\":\"(" + std::to_string(strBase64.size()) +
                              " Base64 characters)\""))
      << vecOrigin[0];
  // Not even the first 64 characters of the data appear in the line.
  EXPECT_EQ(std::string::npos, vecOrigin[0].find(strBase64.substr(0, 64)));
  EXPECT_LT(vecOrigin[0].size(), 4096u);
  // The user records keep their input order: the first and third inputs become records 1 and 2.
  EXPECT_NE(std::string::npos, vecRecords[1].strJson.find("\"extra\":{\"UserId\":1}"));
  EXPECT_NE(std::string::npos, vecRecords[2].strJson.find("\"extra\":{\"UserId\":3}"));
}
