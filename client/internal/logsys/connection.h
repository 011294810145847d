#pragma once
// Internal to the client library and the in-tree tools; not installed, not exported from
// the shared library.
// One blocking connection to the service's local intake, for callers that want every
// message's outcome at once (command-line tools) and for the client's transport thread.
// Each control text goes out in one frame (4-byte big-endian length, "ACK", body, "ACK").
// Failures come back as values; nothing here throws.
#include <unistd.h>

#include <cstdint>
#include <string>

namespace logsys {

// What went wrong, from the caller's point of view. Each status maps to one exit status
// of the command-line tools (SendStatusExitCode).
enum class SendStatus {
  kOk,               // both "ACK"s arrived
  kBadArgument,      // address that does not parse, body longer than 4294967295 bytes
  kRefused,          // nothing listens on the port (ECONNREFUSED)
  kConnectFailed,    // any other connect failure (unreachable, no such host, ...)
  kConnectTimeout,   // the connection was not established within the time-out
  kAckTimeout,       // connected, but an "ACK" did not arrive within the time-out
  kBadReply,         // the service answered something other than "ACK"
  kBroken,           // the connection broke (reset, closed) and the resend failed too
  kClosedAfterBody,  // the body was sent and the first "ACK" came, but the connection
                     // closed before the second: the service may or may not have handled
                     // the message (it closes this way when an exit stops it)
  kCancelled,        // the cancel descriptor became readable (the owner is shutting down)
};

struct SendResult {
  SendStatus status = SendStatus::kOk;
  std::string strMessage;  // names the failure and the peer; empty for kOk
  // True when the whole body left this side: from then on the service may have handled
  // the message even though this result is a failure, so a resend could duplicate it.
  bool bBodyWritten = false;
  bool Ok() const { return status == SendStatus::kOk; }
};

// "ok", "refused", ... for logs and JSON.
const char* SendStatusName(SendStatus status);
// Exit status of the tools: 0 ok, 3 refused or connect failure, 4 time-out (connect or
// "ACK"), 5 broken connection, bad reply or cancelled, 1 bad argument.
int SendStatusExitCode(SendStatus status);

// Owns one descriptor; closes it on destruction or Reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int nFd) : m_nFd(nFd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_nFd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return m_nFd; }
  // Gives up ownership; -1 afterwards.
  int Release() {
    const int n = m_nFd;
    m_nFd = -1;
    return n;
  }
  // Closes the current descriptor, takes nFd.
  void Reset(int nFd = -1) {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = nFd;
  }

 private:
  int m_nFd = -1;
};

// One connection to the service. Not thread-safe: one thread drives it.
// State: closed -> connected (Connect or the first Send) -> closed (Close, a failure, or
// the destructor). A failed Send leaves it closed; the next Send connects again.
class Connection {
 public:
  struct Options {
    std::string strHost = "127.0.0.1";  // IPv4 address or host name
    uint16_t nPort = 6868;
    int nConnectTimeoutMs = 3000;
    int nAckTimeoutMs = 5000;  // for each of the two "ACK"s separately
    // Every wait also watches this descriptor (not owned); once it is readable, the wait
    // ends with kCancelled. -1: no cancellation.
    int nCancelFd = -1;
  };

  Connection();
  explicit Connection(const Options& options);
  ~Connection();  // closes the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects unless already connected.
  SendResult Connect();
  // Sends strBody in one frame and waits for the header "ACK" and the body "ACK".
  // When the connection turns out to be broken before the whole body went out (a service
  // restart, an idle connection the peer dropped), it reconnects once and sends the
  // message again: the service handles only complete bodies, so the resend never
  // duplicates a message. Once the body is out it never resends (kClosedAfterBody).
  SendResult Send(const std::string& strBody);
  // The same with its own "ACK" time-out for this one message (milliseconds).
  SendResult Send(const std::string& strBody, int nAckTimeoutMs);
  void Close();
  bool IsConnected() const { return m_fd.Get() >= 0; }
  // Connections opened so far (the first connect and every reconnect).
  int ConnectCount() const { return m_nConnectCount; }
  // Connection attempts that failed so far (a cancelled one is not counted).
  int ConnectFailureCount() const { return m_nConnectFailures; }
  const Options& GetOptions() const { return m_options; }

 private:
  // One attempt on the current connection; bRetryable tells whether the connection broke
  // before the body was complete, so that a resend on a fresh connection is safe.
  SendResult ConnectOnce();
  SendResult SendOnce(const std::string& strBody, int nAckTimeoutMs, bool& bRetryable);
  SendResult WriteAll(const char* pData, size_t nLen, long long nDeadlineMs);
  SendResult ReadAck(long long nDeadlineMs, int nAckTimeoutMs, const char* szWhich);
  // poll() on the socket and the cancel descriptor: 1 ready, 0 time-out, -2 cancelled.
  int Wait(short nEvents, long long nDeadlineMs);
  std::string Peer() const;

  Options m_options;
  UniqueFd m_fd;  // the connection; -1 when closed
  int m_nConnectCount = 0;
  int m_nConnectFailures = 0;
};

}  // namespace logsys
