#pragma once
// A loopback listener that plays the service's side of the framing badly or well, for the
// host client's tests. One thread accepts and serves connections one after another; the
// destructor stops and joins it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/HostClient.h"

namespace toolstest {

// How the fake answers each connection.
enum class Behaviour {
  kGood,                // "ACK" after the header and after the body
  kSilent,              // reads, never answers
  kHeaderAckOnly,       // "ACK" after the header, nothing after the body
  kWrongReply,          // "NAK" after the header
  kCloseOnAccept,       // closes at once
  kCloseFirstThenGood,  // the first connection closes at once, later ones are good
  kCloseAfterBody,      // "ACK" after the header, closes after reading the body
  // The first three connections read one header and close without its "ACK" (as the
  // service does at its connection cap or in-flight budget); later ones are good.
  kCloseAfterHeaderThriceThenGood,
  // The first connection closes after reading its first body, without the body's "ACK";
  // later ones are good.
  kCloseAfterFirstBodyThenGood,
};

class FakeIntakeServer {
 public:
  // nPort 0: any free loopback port.
  explicit FakeIntakeServer(Behaviour behaviour, uint16_t nPort = 0) : m_behaviour(behaviour) {
    m_listen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    int nOne = 1;
    ::setsockopt(m_listen.Get(), SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    socklen_t nLen = sizeof(addr);
    if (::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen.Get(), 8) != 0 ||
        ::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
      return;
    }
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~FakeIntakeServer() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  FakeIntakeServer(const FakeIntakeServer&) = delete;
  FakeIntakeServer& operator=(const FakeIntakeServer&) = delete;

  uint16_t Port() const { return m_nPort; }
  // Closes the connection being served (the client's next send finds it dropped).
  void DropCurrent() { m_bDrop = true; }

  // Complete bodies received, in order; headers as announced.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecBodies;
  }
  std::vector<uint32_t> Lengths() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecLengths;
  }
  int Accepted() const { return m_nAccepted; }
  // Waits (bounded) until n connections were dropped by DropCurrent.
  bool WaitDropped(int n, int nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                           [&] { return m_nDropped >= n; });
  }

 private:
  // Reads exactly n bytes unless stopped, dropped or closed.
  bool ReadExact(int fd, char* p, size_t n) {
    size_t nGot = 0;
    while (nGot < n) {
      if (m_bStop) return false;
      if (m_bDrop) return false;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      ssize_t r = ::recv(fd, p + nGot, n - nGot, 0);
      if (r <= 0) return false;
      nGot += static_cast<size_t>(r);
    }
    return true;
  }

  void Serve(UniqueFd conn, int nIndex) {
    Behaviour b = m_behaviour;
    if (b == Behaviour::kCloseFirstThenGood) b = nIndex == 0 ? Behaviour::kCloseOnAccept : Behaviour::kGood;
    if (b == Behaviour::kCloseAfterHeaderThriceThenGood)
      b = nIndex < 3 ? Behaviour::kCloseAfterHeaderThriceThenGood : Behaviour::kGood;
    if (b == Behaviour::kCloseAfterFirstBodyThenGood && nIndex > 0) b = Behaviour::kGood;
    if (b == Behaviour::kCloseOnAccept) return;
    for (;;) {
      unsigned char header[4];
      if (!ReadExact(conn.Get(), reinterpret_cast<char*>(header), 4)) break;
      const uint32_t nLen = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                            (uint32_t(header[2]) << 8) | header[3];
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecLengths.push_back(nLen);
      }
      if (b == Behaviour::kCloseAfterHeaderThriceThenGood) return;
      if (b == Behaviour::kWrongReply) {
        ::send(conn.Get(), "NAK", 3, MSG_NOSIGNAL);
        continue;
      }
      if (b != Behaviour::kSilent) ::send(conn.Get(), "ACK", 3, MSG_NOSIGNAL);
      std::string strBody(nLen, '\0');
      if (nLen > 0 && !ReadExact(conn.Get(), &strBody[0], nLen)) break;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecBodies.push_back(strBody);
      }
      if (b == Behaviour::kCloseAfterBody || b == Behaviour::kCloseAfterFirstBodyThenGood) return;
      if (b == Behaviour::kGood) ::send(conn.Get(), "ACK", 3, MSG_NOSIGNAL);
    }
    if (m_bDrop) {
      m_bDrop = false;
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_nDropped;
      m_cond.notify_all();
    }
  }

  void Run() {
    int nIndex = 0;
    while (!m_bStop) {
      pollfd pfd{m_listen.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      UniqueFd conn(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.Get() < 0) continue;
      ++m_nAccepted;
      Serve(std::move(conn), nIndex++);
    }
  }

  Behaviour m_behaviour;
  UniqueFd m_listen;
  uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bDrop{false};
  std::atomic<int> m_nAccepted{0};
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_vecBodies;  // guarded by m_mutex
  std::vector<uint32_t> m_vecLengths;    // guarded by m_mutex
  int m_nDropped = 0;                    // guarded by m_mutex
  std::thread m_thread;                  // joined by the destructor
};

}  // namespace toolstest
