// One intake connection: non-blocking socket calls bounded by poll() deadlines, so a silent
// or stalled service costs the caller at most the configured time-outs, and an owner that
// shuts down ends any wait at once through the cancel descriptor.
#include "logsys/connection.h"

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
#include <memory>

namespace logsys {
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Clamps the time left to the range [0, INT_MAX] because poll takes an int timeout. A deadline
// already 100 ms past yields 0, which makes poll return at once instead of blocking.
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

// Lets a unique_ptr release the getaddrinfo list on every return path of ConnectOnce.
struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace

// Gives each status a short text name; a value outside the enum falls through to "unknown".
const char* SendStatusName(SendStatus status) {
  switch (status) {
    case SendStatus::kOk:
      return "ok";
    case SendStatus::kBadArgument:
      return "bad-argument";
    case SendStatus::kRefused:
      return "refused";
    case SendStatus::kConnectFailed:
      return "connect-failed";
    case SendStatus::kConnectTimeout:
      return "connect-timeout";
    case SendStatus::kAckTimeout:
      return "ack-timeout";
    case SendStatus::kBadReply:
      return "bad-reply";
    case SendStatus::kBroken:
      return "broken";
    case SendStatus::kClosedAfterBody:
      return "closed-after-body";
    case SendStatus::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

// Groups statuses into process exit codes: 0 for ok, 1 for a bad argument, 3 when no connection
// was made, 4 for time-outs, and 5 for the rest, including cancellation. An out-of-range value
// also gives 5.
int SendStatusExitCode(SendStatus status) {
  switch (status) {
    case SendStatus::kOk:
      return 0;
    case SendStatus::kBadArgument:
      return 1;
    case SendStatus::kRefused:
    case SendStatus::kConnectFailed:
      return 3;
    case SendStatus::kConnectTimeout:
    case SendStatus::kAckTimeout:
      return 4;
    case SendStatus::kBadReply:
    case SendStatus::kBroken:
    case SendStatus::kClosedAfterBody:
    case SendStatus::kCancelled:
      return 5;
  }
  return 5;
}

Connection::Connection() = default;
Connection::Connection(const Options& options) : m_options(options) {}
Connection::~Connection() = default;

// Dropping the descriptor makes the next Connect open a fresh socket.
void Connection::Close() { m_fd.Reset(); }

std::string Connection::Peer() const {
  return m_options.strHost + ":" + std::to_string(m_options.nPort);
}

// Returns -2 on cancel, 0 on time-out, and 1 when the socket is ready or poll failed. The cancel
// check comes first, so a cancel wins even when the socket is also ready. An EINTR retry
// recomputes the time left, so the original deadline still holds.
int Connection::Wait(short nEvents, long long nDeadlineMs) {
  for (;;) {
    pollfd p[2] = {{m_fd.Get(), nEvents, 0}, {m_options.nCancelFd, POLLIN, 0}};
    // A negative cancel descriptor means there is nothing to watch, so only the socket is polled.
    const nfds_t nCount = m_options.nCancelFd >= 0 ? 2 : 1;
    int r = ::poll(p, nCount, RemainingMs(nDeadlineMs));
    if (r < 0 && errno == EINTR) continue;
    if (nCount == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return -2;
    if (r < 0) return 1;  // let the following call report the error
    return r > 0 ? 1 : 0;
  }
}

// An open connection is reused as it is. Only non-cancel failures add to m_nConnectFailures.
SendResult Connection::Connect() {
  if (IsConnected()) return {};
  SendResult r = ConnectOnce();
  if (!r.Ok() && r.status != SendStatus::kCancelled) ++m_nConnectFailures;
  return r;
}

SendResult Connection::ConnectOnce() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_options.nPort);
  // The host is first tried as a literal IPv4 address. Only when that fails is it resolved by
  // name, limited to IPv4, and the first result is used.
  if (inet_pton(AF_INET, m_options.strHost.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pRaw = nullptr;
    int nErr = getaddrinfo(m_options.strHost.c_str(), nullptr, &hints, &pRaw);
    AddrInfoList list(pRaw);
    if (nErr != 0 || !list) {
      // An unresolvable host is reported as a bad argument rather than a connect failure, which
      // maps to exit code 1.
      return Fail(SendStatus::kBadArgument,
                  "cannot resolve host '" + m_options.strHost + "': " + gai_strerror(nErr));
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
  }

  // The non-blocking socket makes connect return at once, so the wait stays bounded by poll.
  // SOCK_CLOEXEC keeps the descriptor out of processes started through exec.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    return Fail(SendStatus::kConnectFailed, "socket(): " + ErrnoText(errno));
  }
  int nOne = 1;
  // Disables Nagle batching so the 4-byte header and the small replies are not held back.
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));

  // The deadline is fixed before connect, so nConnectTimeoutMs bounds the whole attempt, including
  // the poll below.
  const long long nDeadline = NowMs() + m_options.nConnectTimeoutMs;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // connect can fail at once with ECONNREFUSED, without ever reaching EINPROGRESS, so both paths
    // map refusal to kRefused.
    if (errno == ECONNREFUSED) {
      return Fail(SendStatus::kRefused,
                  "connection refused by " + Peer() + " (is logsysd running?)");
    }
    if (errno != EINPROGRESS) {
      return Fail(SendStatus::kConnectFailed,
                  "cannot connect to " + Peer() + ": " + ErrnoText(errno));
    }
    // The socket is not ours yet: Wait looks at m_fd, so poll this one directly.
    pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {m_options.nCancelFd, POLLIN, 0}};
    const nfds_t nCount = m_options.nCancelFd >= 0 ? 2 : 1;
    int n;
    do {
      n = ::poll(p, nCount, RemainingMs(nDeadline));
    } while (n < 0 && errno == EINTR);
    if (nCount == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      return Fail(SendStatus::kCancelled, "cancelled while connecting to " + Peer());
    }
    if (n == 0) {
      return Fail(SendStatus::kConnectTimeout, "time-out after " +
                                                   std::to_string(m_options.nConnectTimeoutMs) +
                                                   " ms connecting to " + Peer());
    }
    // If poll itself failed, its errno is the error. Otherwise SO_ERROR holds the outcome of the
    // pending connect, and 0 means connected.
    int nErr = 0;
    socklen_t nLen = sizeof(nErr);
    if (n < 0)
      nErr = errno;
    else
      getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &nErr, &nLen);
    if (nErr == ECONNREFUSED) {
      return Fail(SendStatus::kRefused,
                  "connection refused by " + Peer() + " (is logsysd running?)");
    }
    if (nErr != 0) {
      return Fail(SendStatus::kConnectFailed,
                  "cannot connect to " + Peer() + ": " + ErrnoText(nErr));
    }
  }
  // Only a connected socket moves into m_fd; on every failure above, the local UniqueFd closes it.
  m_fd = std::move(fd);
  ++m_nConnectCount;
  return {};
}

// Loops over partial sends until all nLen bytes are out, with one deadline for the whole buffer.
// MSG_NOSIGNAL makes a closed peer surface as EPIPE instead of raising SIGPIPE.
SendResult Connection::WriteAll(const char* pData, size_t nLen, long long nDeadlineMs) {
  size_t nDone = 0;
  while (nDone < nLen) {
    ssize_t n = ::send(m_fd.Get(), pData + nDone, nLen - nDone, MSG_NOSIGNAL);
    if (n > 0) {
      nDone += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int r = Wait(POLLOUT, nDeadlineMs);
      if (r == -2) return Fail(SendStatus::kCancelled, "cancelled writing to " + Peer());
      // A stalled write is reported as kAckTimeout because it spends the same per-step time-out as
      // the reply wait.
      if (r == 0) {
        return Fail(SendStatus::kAckTimeout,
                    "time-out writing to " + Peer() + " (the service reads nothing)");
      }
      continue;
    }
    // A send that returns 0 for a nonempty remainder is treated as EPIPE, so it maps to kBroken.
    int nErr = n < 0 ? errno : EPIPE;
    return Fail(IsBrokenConnection(nErr) ? SendStatus::kBroken : SendStatus::kConnectFailed,
                "write to " + Peer() + " failed: " + ErrnoText(nErr));
  }
  return {};
}

// Collects exactly three bytes, possibly over several recv calls, and requires them to be "ACK";
// any bytes beyond the third stay unread. An EAGAIN after poll reported readiness just loops back
// to Wait.
SendResult Connection::ReadAck(long long nDeadlineMs, int nAckTimeoutMs, const char* szWhich) {
  char buf[3];
  size_t nGot = 0;
  while (nGot < sizeof(buf)) {
    int r = Wait(POLLIN, nDeadlineMs);
    if (r == -2) {
      return Fail(SendStatus::kCancelled,
                  std::string("cancelled waiting for the ") + szWhich + " \"ACK\"");
    }
    if (r == 0) {
      return Fail(SendStatus::kAckTimeout, "time-out after " + std::to_string(nAckTimeoutMs) +
                                               " ms waiting for the " + szWhich + " \"ACK\" from " +
                                               Peer());
    }
    ssize_t n = ::recv(m_fd.Get(), buf + nGot, sizeof(buf) - nGot, 0);
    if (n > 0) {
      nGot += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // recv returns 0 on an orderly close, which leaves no errno text to append.
    int nErr = n == 0 ? 0 : errno;
    return Fail(SendStatus::kBroken, std::string("connection to ") + Peer() +
                                         " closed while waiting for the " + szWhich + " \"ACK\"" +
                                         (nErr ? ": " + ErrnoText(nErr) : std::string()));
  }
  if (memcmp(buf, "ACK", 3) != 0) {
    return Fail(SendStatus::kBadReply, std::string("the service at ") + Peer() +
                                           " answered something other than \"ACK\" (" + szWhich +
                                           ")");
  }
  return {};
}

// Frames one message as a 4-byte big-endian length, a first ACK, the body and a second ACK. A
// 300-byte body gives the header bytes 00 00 01 2C. Each step starts a fresh deadline of
// nAckTimeoutMs, so one call can wait about four such periods plus the connect time-out.
SendResult Connection::SendOnce(const std::string& strBody, int nAckTimeoutMs, bool& bRetryable) {
  // Reset first, so an early return never leaves a true from a previous call.
  bRetryable = false;
  SendResult r = Connect();
  if (!r.Ok()) return r;

  const uint32_t nLen = static_cast<uint32_t>(strBody.size());
  const unsigned char header[4] = {
      static_cast<unsigned char>(nLen >> 24), static_cast<unsigned char>(nLen >> 16),
      static_cast<unsigned char>(nLen >> 8), static_cast<unsigned char>(nLen)};
  r = WriteAll(reinterpret_cast<const char*>(header), sizeof(header), NowMs() + nAckTimeoutMs);
  if (!r.Ok()) {
    bRetryable = r.status == SendStatus::kBroken;
    return r;
  }
  r = ReadAck(NowMs() + nAckTimeoutMs, nAckTimeoutMs, "first");
  if (!r.Ok()) {
    // The service acknowledges a header before anything of the body is read, so a
    // connection that broke here carried nothing the service could have handled.
    bRetryable = r.status == SendStatus::kBroken;
    return r;
  }
  r = WriteAll(strBody.data(), strBody.size(), NowMs() + nAckTimeoutMs);
  if (!r.Ok()) {
    // A body cut short is dropped by the service unhandled: resending is safe too.
    bRetryable = r.status == SendStatus::kBroken;
    return r;
  }
  r = ReadAck(NowMs() + nAckTimeoutMs, nAckTimeoutMs, "second");
  // Once the whole body is out, a break can no longer be told apart from a handled message, so it
  // gets its own status. bRetryable stays false, so Send does not repeat it.
  if (r.status == SendStatus::kBroken) r.status = SendStatus::kClosedAfterBody;
  r.bBodyWritten = true;
  return r;
}

SendResult Connection::Send(const std::string& strBody) {
  return Send(strBody, m_options.nAckTimeoutMs);
}

SendResult Connection::Send(const std::string& strBody, int nAckTimeoutMs) {
  // The length must fit the 32-bit header.
  if (strBody.size() > std::numeric_limits<uint32_t>::max()) {
    return Fail(SendStatus::kBadArgument, "control text longer than 4294967295 bytes");
  }
  bool bRetryable = false;
  SendResult r = SendOnce(strBody, nAckTimeoutMs, bRetryable);
  if (r.Ok()) return r;
  // Every failure closes the socket, so a connection left in an unknown state is never reused.
  Close();
  // Reconnect once, and only when the connection broke before the service could have
  // handled the message; a refused connect or a time-out is not worth a second wait.
  if (bRetryable) {
    SendResult r2 = SendOnce(strBody, nAckTimeoutMs, bRetryable);
    if (r2.Ok()) return r2;
    Close();
    if (r2.status == SendStatus::kBroken) {
      r2.strMessage += " (after one reconnect)";
    }
    return r2;
  }
  return r;
}

}  // namespace logsys
