// logsys-collector: raw form splitting, its cryptography checked against the openssl tool,
// its certificates, its endpoints driven by curl, and the program's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reporting/ReportingTestSupport.h"
#include "support/Hex.h"
#include "tools/collector/CollectorCert.h"
#include "tools/collector/CollectorCrypto.h"
#include "tools/collector/CollectorServer.h"
#include "tools/collector/RawForm.h"

using reportingtest::CommandOutput;
using reportingtest::ReadFile;
using reportingtest::TempDir;
using reportingtest::WriteFile;

using testsupport::Hex;

namespace {

// Each path reaches the shell as one word, so the text must hold no single quote of its own.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// True when every character belongs to the alphabet; an empty string is true.
bool AllOf(const std::string& strText, const char* szAlphabet) {
  return strText.find_first_not_of(szAlphabet) == std::string::npos;
}
const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// kBase64 is the standard alphabet with "=" padding, so URL-safe "-" and "_" fail the check.
const char kBase64[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/=";

// POSTs the body file to the collector with curl, trusting its CA; the reply body.
std::string CurlPost(const std::string& strCa, const std::string& strUrl, const std::string& strBodyFile) {
  // -s keeps progress output away, so only the reply body comes back. --data-binary sends the file
  // byte for byte, keeping line breaks that --data would strip.
  return CommandOutput("curl -s --cacert " + Quote(strCa) +
                       " -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @" +
                       Quote(strBodyFile) + " " + Quote(strUrl));
}

}  // namespace

TEST(CollectorRawFormTest, SplitsAtTheFirstSeparatorsAndKeepsTheRestRaw) {
  struct Case {
    const char* szName;
    std::string strBody;
    bool blnOk;
    std::vector<std::string> vecValues;
  };
  // The names are expected in this exact order. Splitting stops at the last name, so "data=x&y=z"
  // gives "x&y=z". Nothing is percent-decoded and "+" is not turned into a space, so Base64 and
  // PEM values pass through unchanged.
  const Case cases[] = {
      {"plain", "sid=a&lang=zh-cn&data=xyz", true, {"a", "zh-cn", "xyz"}},
      {"Base64 characters stay", "sid=a&lang=l&data=ab+c/d==", true, {"a", "l", "ab+c/d=="}},
      {"percent is not decoded", "sid=a%20b&lang=l&data=%2B", true, {"a%20b", "l", "%2B"}},
      {"last value takes & and =", "sid=a&lang=l&data=x&y=z", true, {"a", "l", "x&y=z"}},
      {"PEM with line breaks", "sid=a&lang=l&data=-----BEGIN\nA+b/=\n", true,
       {"a", "l", "-----BEGIN\nA+b/=\n"}},
      {"empty values", "sid=&lang=&data=", true, {"", "", ""}},
      {"too few fields", "sid=a&lang=l", false, {}},
      {"wrong name", "sid=a&language=l&data=x", false, {}},
      {"wrong order", "lang=l&sid=a&data=x", false, {}},
      {"field without =", "sid=a&lang&data=x", false, {}},
      {"empty body", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::vector<collector::RawField> vecFields;
    ASSERT_EQ(c.blnOk, collector::SplitRawForm(c.strBody, {"sid", "lang", "data"}, vecFields));
    // The contents of vecFields after a refusal are not checked.
    if (!c.blnOk) continue;
    ASSERT_EQ(c.vecValues.size(), vecFields.size());
    for (size_t i = 0; i < vecFields.size(); ++i) EXPECT_EQ(c.vecValues[i], vecFields[i].strValue);
  }
}

TEST(CollectorCryptoTest, Base64MatchesRfc4648AndRefusesMalformedText) {
  struct Case {
    std::string strPlain, strCoded;
  };
  // These are the RFC 4648 vectors, plus bytes FB FF, whose bits split as 111110 111111 1111(00)
  // and so cover "+" and "/" before one "=".
  const Case vectors[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const Case& c : vectors) {
    SCOPED_TRACE(c.strCoded);
    EXPECT_EQ(c.strCoded, collector::Base64Encode(c.strPlain));
    std::string strOut;
    ASSERT_TRUE(collector::Base64Decode(c.strCoded, strOut));
    EXPECT_EQ(c.strPlain, strOut);
  }
  // The decoder must refuse each of these: missing or extra padding, padding in the middle or at
  // the start, a space, a newline, and the URL-safe alphabet.
  const char* kBad[] = {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "=Zg="};
  for (const char* sz : kBad) {
    SCOPED_TRACE(sz);
    std::string strOut;
    EXPECT_FALSE(collector::Base64Decode(sz, strOut));
  }
}

TEST(CollectorCryptoTest, InteroperatesWithTheOpensslTool) {
  TempDir dir;
  // RSA: encrypted under a public key the openssl tool made, decrypted by the tool.
  CommandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                Quote(dir.File("k.pem")) + " 2>/dev/null");
  CommandOutput("openssl pkey -in " + Quote(dir.File("k.pem")) + " -pubout -out " +
                Quote(dir.File("pub.pem")));
  // MakeKeyText gives 16 alphanumeric characters, and two calls differ. Sixteen bytes is also the
  // AES-128 key passed to -K in hex further down.
  const std::string strKey = collector::MakeKeyText(16);
  ASSERT_EQ(16u, strKey.size());
  EXPECT_TRUE(AllOf(strKey, kAlnum)) << strKey;
  EXPECT_NE(strKey, collector::MakeKeyText(16));
  std::string strCipher;
  ASSERT_TRUE(collector::RsaEncryptPkcs1(strKey, ReadFile(dir.File("pub.pem")), strCipher));
  // A PKCS#1 v1.5 ciphertext is as long as the modulus: 1024 bits, which is 128 bytes.
  EXPECT_EQ(128u, strCipher.size());
  WriteFile(dir.File("c.bin"), strCipher);
  EXPECT_EQ(strKey,
            CommandOutput("openssl pkeyutl -decrypt -inkey " + Quote(dir.File("k.pem")) +
                          " -pkeyopt rsa_padding_mode:pkcs1 -in " + Quote(dir.File("c.bin"))));
  // A PEM key that does not parse must make encryption fail.
  EXPECT_FALSE(collector::RsaEncryptPkcs1(strKey, "-----BEGIN PUBLIC KEY-----\nnope\n", strCipher));

  // AES-128-ECB: the tool encrypts, the collector decrypts; a wrong key fails.
  const std::string strPlain = "[{\"a\":\"圆 + 线\"}]" + std::string(40, 'x');
  WriteFile(dir.File("p.txt"), strPlain);
  // ECB takes no IV, and openssl enc pads with PKCS#7 by default. The text is 19 UTF-8 bytes plus
  // 40 "x", 59 bytes in all, so it is padded to 64 bytes, four blocks.
  const std::string strEnc = CommandOutput("openssl enc -aes-128-ecb -K " + Hex(strKey) + " -in " +
                                           Quote(dir.File("p.txt")));
  std::string strOut;
  ASSERT_TRUE(collector::AesEcbDecrypt(strEnc, strKey, strOut));
  EXPECT_EQ(strPlain, strOut);
  // One byte short, the length is no longer a multiple of 16, so decryption must fail.
  EXPECT_FALSE(collector::AesEcbDecrypt(strEnc.substr(0, strEnc.size() - 1), strKey, strOut));
  std::string strMine;
  ASSERT_TRUE(collector::AesEcbEncrypt(strPlain, strKey, strMine));
  // ECB with the same key is deterministic, so byte equality with the tool's output also checks
  // the padding.
  EXPECT_EQ(strEnc, strMine);
}

TEST(CollectorCertTest, ServerCertificateChainsToTheCaAndNamesLoopback) {
  TempDir dir;
  collector::CollectorTls tls;
  std::string strError;
  ASSERT_TRUE(collector::MakeCollectorTls(tls, strError)) << strError;
  WriteFile(dir.File("ca.pem"), tls.strCaCertPem);
  WriteFile(dir.File("server.pem"), tls.strServerCertPem);
  EXPECT_EQ(dir.File("server.pem") + ": OK\n",
            CommandOutput("openssl verify -CAfile " + Quote(dir.File("ca.pem")) + " " +
                          Quote(dir.File("server.pem")) + " 2>&1"));
  const std::string strSan = CommandOutput("openssl x509 -in " + Quote(dir.File("server.pem")) +
                                           " -noout -ext subjectAltName");
  EXPECT_NE(std::string::npos, strSan.find("IP Address:127.0.0.1")) << strSan;
  EXPECT_NE(std::string::npos, strSan.find("DNS:localhost")) << strSan;
  // A second run makes an unrelated CA.
  collector::CollectorTls other;
  ASSERT_TRUE(collector::MakeCollectorTls(other, strError));
  WriteFile(dir.File("other.pem"), other.strCaCertPem);
  // The second CA must not verify the first server's certificate, which shows that each call makes
  // new keys.
  EXPECT_NE(std::string::npos,
            CommandOutput("openssl verify -CAfile " + Quote(dir.File("other.pem")) + " " +
                          Quote(dir.File("server.pem")) + " 2>&1")
                .find("error"));
}

TEST(CollectorServerTest, AnswersBothEndpointsForAPlainHttpsClient) {
  TempDir dir;
  collector::CollectorOptions options;
  options.strCaOutFile = dir.File("ca.pem");
  options.strEventsFile = dir.File("events.jsonl");
  // With this set, the first upload of a session is refused with code 2000003, as the first case
  // below expects.
  options.bSessionErrorFirst = true;
  collector::CCollectorServer server(options);
  std::string strError;
  ASSERT_TRUE(server.Start(strError)) << strError;
  const std::string strCa = dir.File("ca.pem");
  EXPECT_EQ(server.GetCaCertPem(), ReadFile(strCa));

  // Key exchange: the reply's data decrypts with the private key to the session key.
  CommandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                Quote(dir.File("k.pem")) + " 2>/dev/null");
  CommandOutput("openssl pkey -in " + Quote(dir.File("k.pem")) + " -pubout -out " +
                Quote(dir.File("pub.pem")));
  // The public key PEM goes into "pk" raw. Its newlines and Base64 characters survive, because the
  // form is split without decoding.
  WriteFile(dir.File("rsa.body"), "sid=s-1&lang=zh-cn&pk=" + ReadFile(dir.File("pub.pem")));
  const std::string strReply =
      CurlPost(strCa, server.GetBaseUrl() + collector::kKeyExchangePath, dir.File("rsa.body"));
  const std::string strHead = "{\"code\":0,\"msg\":\"ok\",\"data\":\"";
  ASSERT_EQ(0u, strReply.find(strHead)) << strReply;
  // The reply must end exactly in "\"}", so the Base64 key is everything between the head and
  // those two characters.
  ASSERT_EQ(strReply.size() - 2, strReply.find("\"}", strHead.size())) << strReply;
  const std::string strKeyB64 = strReply.substr(strHead.size(), strReply.size() - 2 - strHead.size());
  ASSERT_TRUE(AllOf(strKeyB64, kBase64)) << strReply;
  WriteFile(dir.File("key.b64"), strKeyB64);
  // Decrypting the returned data with the private key must give back the session key the server
  // keeps for "s-1".
  const std::string strKey = CommandOutput(
      "base64 -d " + Quote(dir.File("key.b64")) + " | openssl pkeyutl -decrypt -inkey " +
      Quote(dir.File("k.pem")) + " -pkeyopt rsa_padding_mode:pkcs1");
  EXPECT_EQ(server.GetSessionKey("s-1"), strKey);
  ASSERT_EQ(16u, strKey.size());

  // Uploads, each answered by code: first of the session refused once, then accepted.
  const std::string strPayload = "[{\"n\":1},{\"n\":\"a+b\"}]";
  WriteFile(dir.File("p.txt"), strPayload);
  // -w0 keeps line breaks out of the data field.
  const std::string strData = CommandOutput("openssl enc -aes-128-ecb -K " + Hex(strKey) + " -in " +
                                            Quote(dir.File("p.txt")) + " | base64 -w0");
  struct Case {
    const char* szName;
    std::string strBody;
    const char* szPath;
    int nCode;
  };
  // The cases depend on their order. The first s-1 upload is refused, and the same body is then
  // accepted. s-2 never exchanged a key. The literal "%3D" is not decoded, so the data no longer
  // decrypts and the answer is 4002. A body missing a field gets 4000, and an unknown path gets
  // 4004.
  const Case cases[] = {
      {"first upload of the session", "sid=s-1&lang=zh-cn&data=" + strData, collector::kUploadPath, 2000003},
      {"accepted", "sid=s-1&lang=zh-cn&data=" + strData, collector::kUploadPath, 0},
      {"unknown session", "sid=s-2&lang=zh-cn&data=" + strData, collector::kUploadPath, 2000003},
      {"percent-encoded data does not decrypt", "sid=s-1&lang=zh-cn&data=" + strData + "%3D",
       collector::kUploadPath, 4002},
      {"malformed body", "sid=s-1&data=x", collector::kUploadPath, 4000},
      {"unknown path", "sid=s-1&lang=zh-cn&data=x", "/api/other", 4004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    WriteFile(dir.File("up.body"), c.strBody);
    const std::string strAnswer = CurlPost(strCa, server.GetBaseUrl() + c.szPath, dir.File("up.body"));
    // Position 0 means the code must be the reply's first field.
    EXPECT_EQ(0u, strAnswer.find("{\"code\":" + std::to_string(c.nCode) + ",")) << strAnswer;
  }
  // The server is stopped before the events file is read, so every write has finished.
  server.Stop();
  // Only the accepted upload's records reach the events file, one JSON line each.
  EXPECT_EQ("{\"request\":3,\"sid\":\"s-1\",\"record\":{\"n\":1}}\n"
            "{\"request\":3,\"sid\":\"s-1\",\"record\":{\"n\":\"a+b\"}}\n",
            ReadFile(dir.File("events.jsonl")));
}

TEST(CollectorProgramTest, CommandLine) {
  struct Case {
    const char* szArgs;
    int nStatus;
  };
  // Usage errors exit with 2: a port above 65535, a code that is not a number, a lone --cert, an
  // unknown option, or a missing value. --help and --version exit with 0.
  const Case cases[] = {
      {"--help", 0},          {"--version", 0}, {"--port 70000", 2}, {"--answer-code x", 2},
      {"--cert only.pem", 2}, {"--bogus", 2},   {"--port", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szArgs);
    // The program's own output is discarded, so the exit status that echo prints is all that comes
    // back.
    const std::string strOut = CommandOutput(std::string(LOGSYS_COLLECTOR_BIN) + " " + c.szArgs +
                                             " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(std::to_string(c.nStatus) + "\n", strOut);
  }
}

TEST(CollectorProgramTest, ServesUntilSigtermAndWritesEventLines) {
  TempDir dir;
  // The script waits (bounded) for the listening line, makes one request, then stops the
  // collector with SIGTERM and reports its exit status.
  const std::string strScript =
      "cd " + Quote(dir.Path()) + " || exit 1; " + std::string(LOGSYS_COLLECTOR_BIN) +
      " --ca-out ca.pem --events ev.jsonl 2>err.txt & pid=$!; "
      "for i in $(seq 1 400); do grep -q listening err.txt 2>/dev/null && break; sleep 0.05; done; "
      "url=$(grep -o 'https://[0-9.:]*' err.txt); "
      "curl -s --cacert ca.pem --data-binary 'sid=x&lang=l&data=AAAA' $url/api/client/sendEvents; "
      "echo; kill -TERM $pid; wait $pid; echo status=$?; cat err.txt";
  ASSERT_TRUE(WriteFile(dir.File("run.sh"), strScript));
  const std::string strOut = CommandOutput("bash " + Quote(dir.File("run.sh")));
  EXPECT_NE(std::string::npos, strOut.find("{\"code\":2000003,")) << strOut;
  EXPECT_NE(std::string::npos, strOut.find("status=0")) << strOut;
  // On stopping, the collector reports the single request it handled.
  EXPECT_NE(std::string::npos, strOut.find("stopped (1 requests)")) << strOut;
  // --ca-out is relative, so after the cd the CA lands in the test's folder.
  EXPECT_FALSE(ReadFile(dir.File("ca.pem")).empty());
}
