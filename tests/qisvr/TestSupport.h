#pragma once
// Helpers shared by the library and cipher tests: a test certificate authority made with
// the openssl command-line tool, and a local HTTPS server process on a loopback port. The
// temporary folder, file, command and hexadecimal helpers come from tests/support/.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/Hex.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace testsupport {

// A certificate authority and one server certificate it signed for the name "localhost"
// only (no address), made with the openssl tool in dir. Empty paths on failure.
struct TestPki {
  std::string strCaCert, strServerCert, strServerKey, strOtherCaCert;
};

inline TestPki MakeTestPki(const TempDir& dir) {
  const std::string strEc = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string strExt = dir.File("server.ext");
  WriteFile(strExt,
            "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  const std::string strQuiet = " 2>/dev/null";
  const std::string cmds[] = {
      "openssl req -x509" + strEc + "-keyout " + dir.File("ca.key") + " -out " +
          dir.File("ca.pem") + " -days 2 -subj '/CN=logsys test CA'" +
          " -addext basicConstraints=critical,CA:TRUE" +
          " -addext keyUsage=critical,keyCertSign,cRLSign" + strQuiet,
      "openssl req -x509" + strEc + "-keyout " + dir.File("other.key") + " -out " +
          dir.File("other.pem") + " -days 2 -subj '/CN=unrelated CA'" +
          " -addext basicConstraints=critical,CA:TRUE" + strQuiet,
      "openssl req" + strEc + "-keyout " + dir.File("server.key") + " -out " +
          dir.File("server.csr") + " -subj /CN=localhost" + strQuiet,
      "openssl x509 -req -in " + dir.File("server.csr") + " -CA " + dir.File("ca.pem") +
          " -CAkey " + dir.File("ca.key") + " -set_serial 2 -days 2 -out " +
          dir.File("server.pem") + " -extfile " + strExt + strQuiet,
  };
  for (const std::string& strCmd : cmds) {
    if (RunCommand(strCmd) != 0) return TestPki();
  }
  return TestPki{dir.File("ca.pem"), dir.File("server.pem"), dir.File("server.key"),
                 dir.File("other.pem")};
}

// The HTTPS echo server (https_echo_server.py) as a child process; stopped (SIGTERM) and
// reaped by the destructor. port() is 0 when it did not come up within the bound.
class HttpsServerProcess {
 public:
  HttpsServerProcess(const std::string& strCert, const std::string& strKey)
      : m_server(
            "python3",
            {std::string(LOGSYS_SOURCE_DIR) + "/tests/qisvr/https_echo_server.py", strCert, strKey},
            InheritedEnvironment()) {
    // The first line is the port; wait for it at most 30 seconds.
    if (m_server.WaitForOutput("\n", std::chrono::seconds(30))) {
      m_nPort = std::atoi(m_server.Out().c_str());
    }
  }
  ~HttpsServerProcess() {
    m_server.Signal(SIGTERM);
    m_server.WaitExit();
  }
  HttpsServerProcess(const HttpsServerProcess&) = delete;
  HttpsServerProcess& operator=(const HttpsServerProcess&) = delete;

  int port() const { return m_nPort; }
  std::string Url(const std::string& strHost, const std::string& strPath) const {
    return "https://" + strHost + ":" + std::to_string(m_nPort) + strPath;
  }

 private:
  ChildProcess m_server;
  int m_nPort = 0;
};

// For a suite's SetUpTestSuite: a fresh folder, the test certificates made in it and the
// HTTPS echo server presenting them. A step that fails is a fatal failure of the set-up
// and leaves the later outputs empty; the suite's SetUp checks the server before each test.
// The caller owns all three and resets the server before the folder in TearDownTestSuite.
inline void StartHttpsSite(std::unique_ptr<TempDir>& pDir, TestPki& pki,
                           std::unique_ptr<HttpsServerProcess>& pServer) {
  pDir = std::make_unique<TempDir>("kxqisvr");
  ASSERT_TRUE(pDir->Ok());
  pki = MakeTestPki(*pDir);
  ASSERT_FALSE(pki.strCaCert.empty()) << "openssl could not make the test certificates";
  pServer = std::make_unique<HttpsServerProcess>(pki.strServerCert, pki.strServerKey);
  ASSERT_NE(0, pServer->port()) << "the HTTPS test server did not start";
}

// A loopback listener that accepts every connection, counts it and closes it at once,
// so each client attempt fails quickly and is counted. The accepting thread is owned
// here and joined by the destructor.
class ClosingListener {
 public:
  ClosingListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
      return;
    }
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~ClosingListener() {
    m_blnStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  int port() const { return m_nPort; }
  // Connections accepted so far; each is counted before it is closed.
  int accepted() const { return m_nAccepted; }

 private:
  void Run() {
    while (!m_blnStop) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;  // short slices so the stop flag is seen
      const int nClient = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (nClient < 0) continue;
      ++m_nAccepted;
      close(nClient);
    }
  }

  int m_fd = -1;
  int m_nPort = 0;
  std::atomic<int> m_nAccepted{0};
  std::atomic<bool> m_blnStop{false};
  std::thread m_thread;  // joined by the destructor
};

}  // namespace testsupport
