// CHttpClient: one process-wide instance, its attempts, and its posts over HTTPS to a
// local server with the test's own certificate authority.
#include "cipher/HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "qisvr/TestSupport.h"

using testsupport::ClosingListener;
using testsupport::HttpsServerProcess;
using testsupport::TempDir;

namespace {

TEST(HttpClientTest, OneInstanceForEveryThread) {
  // Eight threads race on the first GetInstance. Each records the address it got, and all must
  // equal the one seen afterwards.
  std::vector<CHttpClient*> vecSeen(8, nullptr);
  {
    std::vector<std::thread> vecThreads;
    for (size_t i = 0; i < vecSeen.size(); ++i) {
      vecThreads.emplace_back([&vecSeen, i] { vecSeen[i] = &CHttpClient::GetInstance(); });
    }
    for (std::thread& t : vecThreads) t.join();
  }
  for (CHttpClient* p : vecSeen) EXPECT_EQ(&CHttpClient::GetInstance(), p);
  // Defaults of the shared instance: initialization succeeded and both timeouts are 60.
  EXPECT_EQ(0, CHttpClient::GetInstance().GetInitResult());
  EXPECT_EQ(60, CHttpClient::GetInstance().GetConnectTimeout());
  EXPECT_EQ(60, CHttpClient::GetInstance().GetTimeout());
}

// Every attempt reaches a listener that hangs up at once; the count of connections is
// the count of attempts, taken before each hang-up, so it is final when post returns.
TEST(HttpClientTest, RepeatsFailedAttempts) {
  struct Case {
    int nAttempts, nConnections;
  };
  // Counts of zero or below still produce exactly one connection, so the first attempt always
  // runs.
  const Case cases[] = {{1, 1}, {3, 3}, {0, 1}, {-2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nAttempts);
    // A fresh listener per case, so accepted() counts only this case's connections.
    ClosingListener listener;
    ASSERT_NE(0, listener.port());
    std::string strResponse;
    const int nResult = CHttpClient::GetInstance().post(
        "http://127.0.0.1:" + std::to_string(listener.port()) + "/api", "a=1", strResponse, {},
        false, c.nAttempts);
    // An empty answer, or a reset when the hang-up beats the request's last bytes.
    EXPECT_TRUE(nResult == CURLE_GOT_NOTHING || nResult == CURLE_RECV_ERROR) << nResult;
    EXPECT_EQ(c.nConnections, listener.accepted());
    EXPECT_EQ("", strResponse);
  }
}

TEST(HttpClientTest, RefusedConnectionGivesCurlCodeAfterAllAttempts) {
  const int nPort = testsupport::UnusedLoopbackPort();
  ASSERT_NE(0, nPort);
  std::string strResponse;
  // No listener on the port: every attempt is refused and the specific curl code comes back from
  // post.
  EXPECT_EQ(CURLE_COULDNT_CONNECT,
            CHttpClient::GetInstance().post("https://127.0.0.1:" + std::to_string(nPort) + "/",
                                            "a=1", strResponse, {}, false, 3));
}

// One HTTPS server process and its certificate authorities are shared by every test in the suite.
// SetUp points the client at the right CA and TearDown clears it again.
class HttpClientServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::StartHttpsSite(s_pDir, s_pki, s_pServer); }
  static void TearDownTestSuite() {
    s_pServer.reset();
    s_pDir.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(s_pServer && s_pServer->port() != 0);
    kxcurl_set_ca_file(s_pki.strCaCert);
  }
  void TearDown() override { kxcurl_set_ca_file(""); }

  // Asks the server how many POSTs it has received, returning -1 when that request fails. Callers
  // catch the -1 with ASSERT_GE before comparing counts.
  static int PostsSeen() {
    std::string strCount;
    if (kxcurl_get_req(s_pServer->Url("localhost", "/posts"), strCount, {}, 20, 20, false) != 0) {
      return -1;
    }
    return std::stoi(strCount);
  }

  static std::unique_ptr<TempDir> s_pDir;
  static testsupport::TestPki s_pki;
  static std::unique_ptr<HttpsServerProcess> s_pServer;
};
std::unique_ptr<TempDir> HttpClientServerTest::s_pDir;
testsupport::TestPki HttpClientServerTest::s_pki;
std::unique_ptr<HttpsServerProcess> HttpClientServerTest::s_pServer;

TEST_F(HttpClientServerTest, SuccessfulFirstAttemptIsTheOnlyOne) {
  const int nBefore = PostsSeen();
  ASSERT_GE(nBefore, 0);
  std::string strResponse;
  ASSERT_EQ(0, CHttpClient::GetInstance().post(s_pServer->Url("localhost", "/echo"),
                                               "sid=1&lang=zh&data=x", strResponse, {}, false, 3));
  // The count rises by exactly one, so a first success is not followed by another attempt.
  EXPECT_EQ(nBefore + 1, PostsSeen());
  // The echo body starts with the request line, lists headers, and after a blank line repeats the
  // form body unchanged.
  EXPECT_EQ(0u, strResponse.find("POST /echo\n"));
  EXPECT_NE(std::string::npos,
            strResponse.find("Content-Type: application/x-www-form-urlencoded\n"));
  EXPECT_EQ("sid=1&lang=zh&data=x", strResponse.substr(strResponse.find("\n\n") + 2));
}

TEST_F(HttpClientServerTest, UncheckablePeerIsRefusedOnEveryAttempt) {
  const int nBefore = PostsSeen();
  ASSERT_GE(nBefore, 0);
  // A CA that did not sign the server's certificate, so verification fails on both attempts.
  kxcurl_set_ca_file(s_pki.strOtherCaCert);
  std::string strResponse;
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION,
            CHttpClient::GetInstance().post(s_pServer->Url("localhost", "/echo"), "a=1",
                                            strResponse, {}, false, 2));
  EXPECT_EQ("", strResponse);
  // Restored before PostsSeen, whose own HTTPS request needs the right CA to succeed.
  kxcurl_set_ca_file(s_pki.strCaCert);
  EXPECT_EQ(nBefore, PostsSeen());  // nothing reached the server
}

}  // namespace
