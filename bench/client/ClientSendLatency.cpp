// client_send_latency: what one Send costs the calling thread while the transport thread
// talks to a peer that is up, down, hung (accepts, never answers), or restarting every
// 20 ms. The peer is a loopback
// stand-in of the intake ("ACK" after header and body), so the figures show the client's
// own cost and not the store's. Figures only; nothing is asserted.
#include <arpa/inet.h>
#include <logsys/client.h>
#include <logsys/connection.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using logsys::UniqueFd;

// A loopback intake stand-in on a fixed port: one thread accepts and answers one
// connection at a time. Stop closes the listener too, so connects are refused meanwhile.
class AckServer {
 public:
  // bHung: accepts and reads, never answers.
  AckServer(uint16_t nPort, bool bHung) : m_nPort(nPort), m_bHung(bHung) {}
  ~AckServer() { Stop(); }
  bool Start() {
    m_listen.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int nOne = 1;
    setsockopt(m_listen.Get(), SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_nPort);
    if (::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen.Get(), 16) != 0) {
      m_listen.Reset();
      return false;
    }
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    m_listen.Reset();
  }

 private:
  bool ReadExact(int fd, char* p, size_t n) {
    size_t nGot = 0;
    while (nGot < n) {
      pollfd pfd{fd, POLLIN, 0};
      if (m_bStop) return false;
      if (::poll(&pfd, 1, 10) <= 0) continue;
      ssize_t r = ::recv(fd, p + nGot, n - nGot, 0);
      if (r <= 0) return false;
      nGot += static_cast<size_t>(r);
    }
    return true;
  }
  void Run() {
    std::string strBody;
    while (!m_bStop) {
      pollfd pfd{m_listen.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      UniqueFd conn(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.Get() < 0) continue;
      if (m_bHung) {
        // Holds the connection and reads nothing, so the client waits for its "ACK".
        while (!m_bStop) ::poll(nullptr, 0, 10);
        break;
      }
      for (;;) {
        unsigned char h[4];
        if (!ReadExact(conn.Get(), reinterpret_cast<char*>(h), 4)) break;
        const uint32_t n =
            (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
        if (n > (1u << 20)) break;  // bounded, like the service
        ::send(conn.Get(), "ACK", 3, MSG_NOSIGNAL);
        strBody.resize(n);
        if (n && !ReadExact(conn.Get(), &strBody[0], n)) break;
        ::send(conn.Get(), "ACK", 3, MSG_NOSIGNAL);
      }
    }
  }

  uint16_t m_nPort;
  bool m_bHung;
  UniqueFd m_listen;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;  // joined by Stop
};

uint16_t FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof(addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

enum class Peer { kUp, kDown, kHung, kRestarting };
const char* PeerName(Peer p) {
  switch (p) {
    case Peer::kUp:
      return "up";
    case Peer::kDown:
      return "down";
    case Peer::kHung:
      return "hung";
    case Peer::kRestarting:
      return "restarting";
  }
  return "?";
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;  // nanoseconds
  long long nRefused = 0;
};

Figures Run(Peer peer, int nThreads, int nSends) {
  const uint16_t nPort = FreePort();
  AckServer server(nPort, peer == Peer::kHung);
  if (peer != Peer::kDown) server.Start();
  std::atomic<bool> bDone{false};
  std::thread restarter;  // joined below
  if (peer == Peer::kRestarting) {
    restarter = std::thread([&] {
      while (!bDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.Start();
      }
    });
  }

  logsys::ClientOptions o;
  o.port = nPort;
  // The bounds are checked by the tests, not here: room for every send of the run.
  o.queueBytes = size_t(256) << 20;
  o.queueItems = size_t(1) << 21;
  o.reconnectMin = std::chrono::milliseconds(5);
  o.reconnectMax = std::chrono::milliseconds(50);
  logsys::Client client(o);
  logsys::CommandFields c;
  c.strName = "LINE";
  c.strFileName = "plan.dwg";
  const std::string strText = logsys::BuildCommand("4711", c);

  std::vector<std::vector<double>> vecPer(nThreads);
  std::vector<long long> vecRefused(nThreads, 0);
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < nThreads; ++t) {
    vecThreads.emplace_back([&, t] {
      vecPer[t].reserve(nSends);
      for (int i = 0; i < nSends; ++i) {
        const auto t0 = Clock::now();
        const bool bOk = client.Send(strText);
        const auto t1 = Clock::now();
        vecPer[t].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        vecRefused[t] += !bOk;
      }
    });
  }
  for (auto& th : vecThreads) th.join();
  bDone = true;
  if (restarter.joinable()) restarter.join();

  std::vector<double> all;
  Figures f;
  for (int t = 0; t < nThreads; ++t) {
    all.insert(all.end(), vecPer[t].begin(), vecPer[t].end());
    f.nRefused += vecRefused[t];
  }
  std::sort(all.begin(), all.end());
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.max = all.back();
  return f;  // the client's destructor drops what is still queued
}

}  // namespace

int main(int argc, char** argv) {
  int nSends = 50000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--sends")) nSends = std::max(100, std::atoi(argv[i + 1]));
  }
  std::printf("logsys::Client::Send, caller side, %d sends per thread (ns)\n", nSends);
  std::printf("%-11s %8s %10s %10s %12s %9s\n", "service", "threads", "p50", "p99", "max",
              "refused");
  for (Peer peer : {Peer::kUp, Peer::kDown, Peer::kHung, Peer::kRestarting}) {
    for (int nThreads : {1, 4, 8}) {
      const Figures f = Run(peer, nThreads, nSends);
      std::printf("%-11s %8d %10.0f %10.0f %12.0f %9lld\n", PeerName(peer), nThreads, f.p50, f.p99,
                  f.max, f.nRefused);
    }
  }
  return 0;
}
