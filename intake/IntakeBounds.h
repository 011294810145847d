#pragma once
// What one local peer may cost the service: every bound of the intake as a named constant,
// gathered in IntakeLimits so a test can run the same server with smaller figures.
#include <chrono>
#include <cstddef>
#include <cstdint>

// The largest control text accepted, in bytes. Real telemetry texts are a few kilobytes; a
// longer header closes its connection before anything is allocated or acknowledged.
constexpr uint32_t kMaxControlTextBytes = 1024u * 1024u;
// All bodies being received at one time share this many bytes; a header that would take
// the sum above it closes its connection.
constexpr size_t kInFlightBudgetBytes = 128u * 1024u * 1024u;
// A frame (header and body) must be complete this long after its first byte arrived.
constexpr std::chrono::seconds kFrameCompletionTimeout{10};
// A connection without a single byte for this long is closed (hosts send a heartbeat a
// minute).
constexpr std::chrono::minutes kIdleConnectionTimeout{10};
// Connections open at one time; one more is closed as soon as it is accepted.
constexpr size_t kMaxConnections = 256;
// After a failed accept (no descriptor, no memory) the listener rests this long instead of
// trying again at once.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// Repeated complaints (accept errors, refused connections) reach standard output or
// standard error at most once per this period; the lines in between are counted.
constexpr std::chrono::seconds kComplaintPeriod{1};
// The code and sub-code of a control text are looked for in this many leading bytes only.
constexpr size_t kControlPrefixBytes = 4096;

// A connection whose bodies awaiting their "ACK" (their texts not stored yet) reach either
// bound is not read further until some are acknowledged.
constexpr size_t kMaxAwaitingTexts = 1024;
constexpr size_t kMaxAwaitingBytes = 1024u * 1024u;
// A connection whose "ACK"s the peer does not read: past this many unsent bytes it is not
// read further; when that lasts kOutputStallTimeout it is closed.
constexpr size_t kMaxUnreadOutputBytes = 64u * 1024u;
constexpr std::chrono::seconds kOutputStallTimeout{10};

struct IntakeLimits {
  uint32_t nMaxBodyLength = kMaxControlTextBytes;
  size_t nInFlightBudget = kInFlightBudgetBytes;
  std::chrono::milliseconds frameTimeout = kFrameCompletionTimeout;
  std::chrono::milliseconds idleTimeout = kIdleConnectionTimeout;
  size_t nMaxConnections = kMaxConnections;
  std::chrono::milliseconds acceptPause = kAcceptErrorPause;
  size_t nMaxAwaitingTexts = kMaxAwaitingTexts;
  size_t nMaxAwaitingBytes = kMaxAwaitingBytes;
  size_t nMaxUnreadOutput = kMaxUnreadOutputBytes;
  std::chrono::milliseconds outputStallTimeout = kOutputStallTimeout;
  // Serve only connections whose owner is the user this process runs as, or the superuser
  // (Linux).
  bool blnSameUserOnly = true;
};

// The bytes of the bodies being received, shared by every connection of one server. Event
// loop thread only.
class InFlightBudget {
 public:
  explicit InFlightBudget(size_t nLimit) : m_nLimit(nLimit) {}
  // Reserves n bytes; false (nothing reserved) when that would pass the limit.
  bool Take(size_t n) {
    if (n > m_nLimit - m_nUsed) return false;
    m_nUsed += n;
    return true;
  }
  void Give(size_t n) { m_nUsed -= n; }
  size_t Used() const { return m_nUsed; }

 private:
  size_t m_nLimit;
  size_t m_nUsed = 0;
};
