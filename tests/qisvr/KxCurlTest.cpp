// The HTTP wrappers against a local HTTPS server with a certificate authority of the
// test's own: headers sent, statuses, redirects, and certificate checks.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "qisvr/KxQiSvr.h"
#include "qisvr/TestSupport.h"

using testsupport::HttpsServerProcess;
using testsupport::TempDir;

namespace {

constexpr int kSeconds = 20;  // connect and transfer bound of every request here

class KxCurlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(0, kxcurl_global_init(CURL_GLOBAL_ALL));
    testsupport::StartHttpsSite(s_pDir, s_pki, s_pServer);
  }
  static void TearDownTestSuite() {
    s_pServer.reset();
    s_pDir.reset();
    kxcurl_set_ca_file("");
    kxcurl_global_cleanup();
  }
  void SetUp() override {
    ASSERT_TRUE(s_pServer && s_pServer->port() != 0);
    kxcurl_set_ca_file(s_pki.strCaCert);
  }
  void TearDown() override { kxcurl_set_ca_file(""); }

  static std::string Url(const std::string& strPath) { return s_pServer->Url("localhost", strPath); }

  // The header lines the server saw in an /echo answer, in order.
  static std::vector<std::string> EchoedHeaders(const std::string& strEcho) {
    std::vector<std::string> vecLines;
    size_t nPos = strEcho.find('\n');
    while (nPos != std::string::npos) {
      const size_t nEnd = strEcho.find('\n', nPos + 1);
      if (nEnd == std::string::npos || nEnd == nPos + 1) break;  // blank line ends them
      vecLines.push_back(strEcho.substr(nPos + 1, nEnd - nPos - 1));
      nPos = nEnd;
    }
    return vecLines;
  }
  static std::string EchoedBody(const std::string& strEcho) {
    const size_t nPos = strEcho.find("\n\n");
    return nPos == std::string::npos ? "<none>" : strEcho.substr(nPos + 2);
  }

  static std::unique_ptr<TempDir> s_pDir;
  static testsupport::TestPki s_pki;
  static std::unique_ptr<HttpsServerProcess> s_pServer;
};
std::unique_ptr<TempDir> KxCurlTest::s_pDir;
testsupport::TestPki KxCurlTest::s_pki;
std::unique_ptr<HttpsServerProcess> KxCurlTest::s_pServer;

// curl always sends Host and Accept (and, for a body, its length); everything else is ours.
TEST_F(KxCurlTest, SendsExactlyTheHeaderLinesGiven) {
  struct Case {
    const char* szName;
    bool blnPost;
    KxCurlHeaderList vecHeaders;
    std::vector<std::string> vecExpected;
  };
  const std::string strHost = "Host: localhost:" + std::to_string(s_pServer->port());
  const Case cases[] = {
      {"POST, empty list: the form header alone", true, {},
       {strHost, "Accept: */*", "Content-Type: application/x-www-form-urlencoded",
        "Content-Length: 7"}},
      {"POST, a list: only its lines, in order", true, {"X-One: 1", "Content-Type:text/plain"},
       {strHost, "Accept: */*", "X-One: 1", "Content-Type: text/plain", "Content-Length: 7"}},
      {"GET, empty list: nothing added", false, {}, {strHost, "Accept: */*"}},
      {"GET, a list", false, {"X-Two: 2", "X-Three: 3"},
       {strHost, "Accept: */*", "X-Two: 2", "X-Three: 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strResponse;
    const int nResult =
        c.blnPost ? kxcurl_post_req(Url("/echo"), "a=1&b=2", strResponse, c.vecHeaders,
                                    kSeconds, kSeconds, false)
                  : kxcurl_get_req(Url("/echo"), strResponse, c.vecHeaders, kSeconds, kSeconds,
                                   false);
    ASSERT_EQ(0, nResult) << curl_easy_strerror(static_cast<CURLcode>(nResult));
    EXPECT_EQ(c.blnPost ? "POST /echo" : "GET /echo", strResponse.substr(0, strResponse.find('\n')));
    EXPECT_EQ(c.vecExpected, EchoedHeaders(strResponse));
    EXPECT_EQ(c.blnPost ? "a=1&b=2" : "", EchoedBody(strResponse));
  }
}

TEST_F(KxCurlTest, PostBodyEndsAtItsFirstZeroByte) {
  std::string strResponse;
  ASSERT_EQ(0, kxcurl_post_req(Url("/echo"), std::string("a=1\0b=2", 7), strResponse, {},
                               kSeconds, kSeconds, false));
  EXPECT_EQ("a=1", EchoedBody(strResponse));
}

TEST_F(KxCurlTest, ErrorStatusStillSucceedsAndAppendsItsBody) {
  struct Case {
    const char* szName;
    bool blnPost, blnIncludeHeaders;
  };
  const Case cases[] = {
      {"GET", false, false}, {"POST", true, false}, {"POST with headers", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strResponse = "kept:";  // the buffer is appended to, never cleared
    const int nResult =
        c.blnPost ? kxcurl_post_req(Url("/error500"), "x=1", strResponse, {}, kSeconds, kSeconds,
                                    c.blnIncludeHeaders)
                  : kxcurl_get_req(Url("/error500"), strResponse, {}, kSeconds, kSeconds,
                                   c.blnIncludeHeaders);
    EXPECT_EQ(0, nResult);
    if (c.blnIncludeHeaders) {
      EXPECT_EQ(0u, strResponse.find("kept:HTTP/1.0 500")) << strResponse;
      EXPECT_EQ("server broke", strResponse.substr(strResponse.size() - 12));
    } else {
      EXPECT_EQ("kept:server broke", strResponse);
    }
  }
}

TEST_F(KxCurlTest, PostFollowsRedirectsAndGetDoesNot) {
  std::string strPost;
  ASSERT_EQ(0, kxcurl_post_req(Url("/redirect"), "k=v", strPost, {}, kSeconds, kSeconds, false));
  EXPECT_EQ("POST /echo", strPost.substr(0, strPost.find('\n')));
  EXPECT_EQ("k=v", EchoedBody(strPost));

  std::string strGet;
  ASSERT_EQ(0, kxcurl_get_req(Url("/redirect"), strGet, {}, kSeconds, kSeconds, false));
  EXPECT_EQ("moved", strGet);

  // An HTTPS request is never carried onto a plain connection by a redirect.
  std::string strPlain;
  EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, kxcurl_post_req(Url("/redirect-plain"), "k=v", strPlain,
                                                        {}, kSeconds, kSeconds, false));
}

TEST_F(KxCurlTest, PeerCertificateIsAlwaysChecked) {
  struct Case {
    const char* szName;
    std::string strCaFile, strHost;
    int nExpected;
  };
  const Case cases[] = {
      {"our CA, matching name", s_pki.strCaCert, "localhost", CURLE_OK},
      {"system store does not know our CA", "", "localhost", CURLE_PEER_FAILED_VERIFICATION},
      {"another CA", s_pki.strOtherCaCert, "localhost", CURLE_PEER_FAILED_VERIFICATION},
      // The certificate names localhost only: the address does not match, CA or not.
      {"our CA, address instead of name", s_pki.strCaCert, "127.0.0.1",
       CURLE_PEER_FAILED_VERIFICATION},
      {"system store, address", "", "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
      {"CA file missing", s_pki.strCaCert + ".absent", "localhost", CURLE_SSL_CACERT_BADFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    kxcurl_set_ca_file(c.strCaFile);
    EXPECT_EQ(c.strCaFile, kxcurl_get_ca_file());
    for (bool blnPost : {false, true}) {
      SCOPED_TRACE(blnPost ? "POST" : "GET");
      std::string strResponse;
      const std::string strUrl = s_pServer->Url(c.strHost, "/echo");
      const int nResult =
          blnPost ? kxcurl_post_req(strUrl, "a=1", strResponse, {}, kSeconds, kSeconds, false)
                  : kxcurl_get_req(strUrl, strResponse, {}, kSeconds, kSeconds, false);
      EXPECT_EQ(c.nExpected, nResult) << curl_easy_strerror(static_cast<CURLcode>(nResult));
      if (c.nExpected != CURLE_OK) {
        EXPECT_EQ("", strResponse);
      }
    }
  }
}

TEST_F(KxCurlTest, TransportFailuresReturnCurlCodes) {
  const int nPort = testsupport::UnusedLoopbackPort();
  ASSERT_NE(0, nPort);
  struct Case {
    const char* szName;
    std::string strUrl;
    int nExpected;
  };
  const Case cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(nPort) + "/", CURLE_COULDNT_CONNECT},
      {"malformed URL", "https://", CURLE_URL_MALFORMAT},
      {"unknown scheme", "nosuch://localhost/", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::string strResponse;
    EXPECT_EQ(c.nExpected, kxcurl_get_req(c.strUrl, strResponse, {}, kSeconds, kSeconds, false));
    EXPECT_EQ(c.nExpected,
              kxcurl_post_req(c.strUrl, "a=1", strResponse, {}, kSeconds, kSeconds, false));
    EXPECT_EQ("", strResponse);
  }
}

}  // namespace
