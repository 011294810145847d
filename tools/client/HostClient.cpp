// Host client: blocking socket calls bounded by poll() deadlines, so a silent or stalled
// service costs the caller at most the configured time-outs.
#include "tools/client/HostClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>

namespace {

// Uses the steady clock, so the deadlines below ignore changes to the wall clock.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Clamps the time left into poll's int time-out. A deadline already past gives 0, so poll returns
// at once and the caller reports a time-out.
int RemainingMs(long long nDeadlineMs) {
  long long n = nDeadlineMs - NowMs();
  if (n < 0) return 0;
  if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(n);
}

SendResult Fail(SendStatus status, std::string strMessage) {
  SendResult r;
  r.status = status;
  r.strMessage = std::move(strMessage);
  return r;
}

std::string ErrnoText(int nErr) { return strerror(nErr); }

// Errors that mean the peer dropped the connection (as opposed to a local fault).
bool IsBrokenConnection(int nErr) {
  return nErr == EPIPE || nErr == ECONNRESET || nErr == ECONNABORTED || nErr == ENOTCONN;
}

}  // namespace

// The self-move check keeps the descriptor from being closed and then kept. Otherwise the current
// one is closed and other's is taken, which leaves other at -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

// Gives up ownership without closing, so the caller becomes responsible for the descriptor.
int UniqueFd::Release() {
  int n = m_nFd;
  m_nFd = -1;
  return n;
}

// Closes the held descriptor, if any, before taking nFd.
void UniqueFd::Reset(int nFd) {
  if (m_nFd >= 0) ::close(m_nFd);
  m_nFd = nFd;
}

const char* SendStatusName(SendStatus status) {
  switch (status) {
    case SendStatus::kOk: return "ok";
    case SendStatus::kBadArgument: return "bad-argument";
    case SendStatus::kRefused: return "refused";
    case SendStatus::kConnectFailed: return "connect-failed";
    case SendStatus::kConnectTimeout: return "connect-timeout";
    case SendStatus::kAckTimeout: return "ack-timeout";
    case SendStatus::kBadReply: return "bad-reply";
    case SendStatus::kBroken: return "broken";
    case SendStatus::kClosedAfterBody: return "closed-after-body";
  }
  return "unknown";
}

// Exit codes group the statuses: 0 ok, 1 bad argument, 3 no connection, 4 time-out, 5 bad reply or
// lost connection. A value outside the enum also gives 5.
int SendStatusExitCode(SendStatus status) {
  switch (status) {
    case SendStatus::kOk: return 0;
    case SendStatus::kBadArgument: return 1;
    case SendStatus::kRefused:
    case SendStatus::kConnectFailed: return 3;
    case SendStatus::kConnectTimeout:
    case SendStatus::kAckTimeout: return 4;
    case SendStatus::kBadReply:
    case SendStatus::kBroken:
    case SendStatus::kClosedAfterBody: return 5;
  }
  return 5;
}

CHostClient::CHostClient() = default;
CHostClient::CHostClient(const Options& options) : m_options(options) {}
CHostClient::~CHostClient() = default;

// Closing drops the socket, so the next Connect opens a new one.
void CHostClient::Close() { m_fd.Reset(); }

std::string CHostClient::Peer() const {
  return m_options.strHost + ":" + std::to_string(m_options.nPort);
}

// An open connection is reused as it is. Otherwise the host is tried first as a dotted IPv4
// address, then resolved through getaddrinfo, taking the first IPv4 result.
SendResult CHostClient::Connect() {
  if (IsConnected()) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_options.nPort);
  if (inet_pton(AF_INET, m_options.strHost.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    int nErr = getaddrinfo(m_options.strHost.c_str(), nullptr, &hints, &pList);
    if (nErr != 0 || pList == nullptr) {
      if (pList) freeaddrinfo(pList);
      return Fail(SendStatus::kBadArgument,
                  "cannot resolve host '" + m_options.strHost + "': " + gai_strerror(nErr));
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(pList->ai_addr)->sin_addr;
    freeaddrinfo(pList);
  }

  // The socket is non-blocking, so connect returns EINPROGRESS and the wait can be bounded by
  // poll. It stays non-blocking afterwards, which is why WriteAll and ReadAck handle EAGAIN.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    return Fail(SendStatus::kConnectFailed, "socket(): " + ErrnoText(errno));
  }
  int nOne = 1;
  // Disables batching of small writes, so the four-byte header goes out at once. A failure here is
  // ignored.
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));

  // The deadline is fixed before connecting, and each poll retried after EINTR waits only for the
  // time left. For example, a 500 ms time-out bounds the whole wait to 500 ms.
  const long long nDeadline = NowMs() + m_options.nConnectTimeoutMs;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == ECONNREFUSED) {
      return Fail(SendStatus::kRefused,
                  "connection refused by " + Peer() + " (is logsysd running?)");
    }
    if (errno != EINPROGRESS) {
      return Fail(SendStatus::kConnectFailed,
                  "cannot connect to " + Peer() + ": " + ErrnoText(errno));
    }
    pollfd p{fd.Get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, RemainingMs(nDeadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      return Fail(SendStatus::kConnectTimeout,
                  "time-out after " + std::to_string(m_options.nConnectTimeoutMs) +
                      " ms connecting to " + Peer());
    }
    int nErr = 0;
    socklen_t nLen = sizeof(nErr);
    // A failed poll reports errno. Otherwise SO_ERROR holds the result of the pending connect.
    if (n < 0) nErr = errno;
    else getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &nErr, &nLen);
    if (nErr == ECONNREFUSED) {
      return Fail(SendStatus::kRefused,
                  "connection refused by " + Peer() + " (is logsysd running?)");
    }
    if (nErr != 0) {
      return Fail(SendStatus::kConnectFailed,
                  "cannot connect to " + Peer() + ": " + ErrnoText(nErr));
    }
  }
  // The socket moves into m_fd only on success. Every failure path returns earlier, and the local
  // UniqueFd is destroyed with the socket.
  m_fd = std::move(fd);
  ++m_nConnectCount;
  return {};
}

// Sends until every byte is out. MSG_NOSIGNAL turns a dropped peer into EPIPE instead of SIGPIPE.
// All waits share the one deadline.
SendResult CHostClient::WriteAll(const char* pData, size_t nLen, long long nDeadlineMs) {
  size_t nDone = 0;
  while (nDone < nLen) {
    ssize_t n = ::send(m_fd.Get(), pData + nDone, nLen - nDone, MSG_NOSIGNAL);
    if (n > 0) {
      nDone += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{m_fd.Get(), POLLOUT, 0};
      // A poll error or readiness both loop back to send, which then reports any real fault.
      int r = ::poll(&p, 1, RemainingMs(nDeadlineMs));
      if (r == 0) {
        return Fail(SendStatus::kAckTimeout,
                    "time-out writing to " + Peer() + " (the service reads nothing)");
      }
      continue;
    }
    // A send that returns 0 for a non-empty buffer is treated as EPIPE, so it counts as a broken
    // connection.
    int nErr = n < 0 ? errno : EPIPE;
    return Fail(IsBrokenConnection(nErr) ? SendStatus::kBroken : SendStatus::kConnectFailed,
                "write to " + Peer() + " failed: " + ErrnoText(nErr));
  }
  return {};
}

// Reads exactly three bytes, possibly over several recv calls, within one deadline. Bytes beyond
// the third stay in the socket.
SendResult CHostClient::ReadAck(long long nDeadlineMs, const char* szWhich) {
  char buf[3];
  size_t nGot = 0;
  while (nGot < sizeof(buf)) {
    pollfd p{m_fd.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(nDeadlineMs));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      return Fail(SendStatus::kAckTimeout,
                  "time-out after " + std::to_string(m_options.nAckTimeoutMs) +
                      " ms waiting for the " + szWhich + " \"ACK\" from " + Peer());
    }
    ssize_t n = ::recv(m_fd.Get(), buf + nGot, sizeof(buf) - nGot, 0);
    if (n > 0) {
      nGot += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A return of 0 is an orderly close, reported without an errno text.
    int nErr = n == 0 ? 0 : errno;
    return Fail(SendStatus::kBroken,
                std::string("connection to ") + Peer() + " closed while waiting for the " +
                    szWhich + " \"ACK\"" + (nErr ? ": " + ErrnoText(nErr) : std::string()));
  }
  if (memcmp(buf, "ACK", 3) != 0) {
    return Fail(SendStatus::kBadReply, std::string("the service at ") + Peer() +
                                           " answered something other than \"ACK\" (" +
                                           szWhich + ")");
  }
  return {};
}

// Performs one exchange: a four-byte big-endian length, the first "ACK", the body, then the second
// "ACK". Each step gets its own nAckTimeoutMs. For example, a 10-byte body sends the header bytes
// 0, 0, 0, 10.
SendResult CHostClient::SendOnce(const std::string& strBody, bool& bRetryable) {
  bRetryable = false;
  SendResult r = Connect();
  if (!r.Ok()) return r;

  // Cannot truncate, because Send refuses bodies over the uint32_t range before calling this.
  const uint32_t nLen = static_cast<uint32_t>(strBody.size());
  const unsigned char header[4] = {static_cast<unsigned char>(nLen >> 24),
                                   static_cast<unsigned char>(nLen >> 16),
                                   static_cast<unsigned char>(nLen >> 8),
                                   static_cast<unsigned char>(nLen)};
  r = WriteAll(reinterpret_cast<const char*>(header), sizeof(header),
               NowMs() + m_options.nAckTimeoutMs);
  if (!r.Ok()) {
    bRetryable = r.status == SendStatus::kBroken;
    return r;
  }
  r = ReadAck(NowMs() + m_options.nAckTimeoutMs, "first");
  if (!r.Ok()) {
    // The service acknowledges a header before anything of the body is read, so a
    // connection that broke here carried nothing the service could have handled.
    bRetryable = r.status == SendStatus::kBroken;
    return r;
  }
  r = WriteAll(strBody.data(), strBody.size(), NowMs() + m_options.nAckTimeoutMs);
  if (!r.Ok()) {
    // A body cut short is dropped by the service unhandled: resending is safe too.
    bRetryable = r.status == SendStatus::kBroken;
    return r;
  }
  r = ReadAck(NowMs() + m_options.nAckTimeoutMs, "second");
  // Once the whole body has been written, the service may have handled it. Renaming the status
  // keeps this case from being retried, and bRetryable stays false.
  if (r.status == SendStatus::kBroken) r.status = SendStatus::kClosedAfterBody;
  return r;
}

// At most two attempts are made. The socket is closed after a failure, so the second attempt
// connects afresh.
SendResult CHostClient::Send(const std::string& strBody) {
  if (strBody.size() > std::numeric_limits<uint32_t>::max()) {
    return Fail(SendStatus::kBadArgument, "control text longer than 4294967295 bytes");
  }
  bool bRetryable = false;
  SendResult r = SendOnce(strBody, bRetryable);
  if (r.Ok()) return r;
  Close();
  // Reconnect once, and only when the connection broke before the service could have
  // handled the message; a refused connect or a time-out is not worth a second wait.
  if (bRetryable) {
    SendResult r2 = SendOnce(strBody, bRetryable);
    if (r2.Ok()) return r2;
    Close();
    // Marks a second break, so the message shows that a reconnect was already tried.
    if (r2.status == SendStatus::kBroken) {
      r2.strMessage += " (after one reconnect)";
    }
    return r2;
  }
  // A failure that was not retryable returns the first attempt's result unchanged.
  return r;
}
