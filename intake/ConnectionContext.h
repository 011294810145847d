#pragma once
// One accepted intake connection: its buffered socket event and the framing state machine
// that cuts the byte stream into length-prefixed messages and acknowledges them.
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "intake/AckGate.h"
#include "intake/IntakeBounds.h"

class KxCommunicationServer;

struct BufferEventFree {
  void operator()(bufferevent* p) const { bufferevent_free(p); }
};
using BufferEventPtr = std::unique_ptr<bufferevent, BufferEventFree>;
struct EventFree {
  void operator()(event* p) const { event_free(p); }
};
using EventPtr = std::unique_ptr<event, EventFree>;

// A body buffer: from the heap when small, its own anonymous mapping from kMappedBodyBytes
// on. A large body's pages then go back to the system the moment it is released; from the
// heap, freed 1 MiB blocks stay resident after a burst of stalled peers.
struct BodyRelease {
  size_t nMapped = 0;  // length of the mapping; 0: allocated with new[]
  void operator()(char* p) const;
};
using BodyPtr = std::unique_ptr<char[], BodyRelease>;
constexpr size_t kMappedBodyBytes = 128u * 1024u;
// nBytes of uninitialised storage; null when there is no memory.
BodyPtr AllocateBody(size_t nBytes);

// Wire format per message: a 4-byte big-endian body length N, then N body bytes. The
// connection answers "ACK" once the header is complete and once the body has been handled.
// With an ack gate that says so, a body whose handler queued a text for storing is
// acknowledged only once that text is stored (ReleaseStored); every later "ACK" of the
// connection, header ones included, waits behind it, so the "ACK"s keep the order of the
// texts: every "ACK" is the same three bytes, and a pipelining peer counts them.
// The answers of one OnReadable go out together before it returns: straight to the socket
// (one system call, no write event, no wait for the loop's next turn) when nothing is
// buffered before them, through the buffered event otherwise and on a stop or a close.
//
// States:
//   header (readingBody false): assembling the 4 header bytes; receivedLength counts them.
//   body   (readingBody true):  filling body with expectedLength bytes; receivedLength
//                               counts them.
// Transitions: header complete -> body (N > 0), or straight back to header after handling
// an empty message (N == 0); body complete -> header. A header above maxBodyLength, or one
// whose body would take the shared in-flight budget past its limit, ends the connection
// without allocating and without an "ACK".
//
// Event-loop thread only. Owned by the server's connection map.
class ConnectionContext {
 public:
  // The largest body accepted by default: kMaxControlTextBytes (1 MiB). Control texts are
  // a few kilobytes; a bigger length is a broken or hostile peer. Fuzzing builds (the
  // conventional libFuzzer macro) use 64 KiB: the state machine is the same, but a
  // sanitizer poisoning a large block per header slows the fuzzer down.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  static constexpr uint32_t kMaxBodyLength = 64u * 1024u;
#else
  static constexpr uint32_t kMaxBodyLength = kMaxControlTextBytes;
#endif

  // What the caller must do after OnReadable.
  enum class ReadResult {
    kContinue,  // wait for more bytes
    kStop,      // a handler answered 1: stop the event loop (the "ACK" is already queued)
    kClose,     // the peer broke the framing or memory ran out: drop this connection
    kPause,     // a bound is reached between two frames: stop reading (ShouldPause)
  };

  explicit ConnectionContext(BufferEventPtr pBev) : bev(std::move(pBev)) {}
  // Gives back what the body being received holds of the in-flight budget.
  ~ConnectionContext();
  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;

  // Consumes every byte waiting in the input buffer, handling each complete message in
  // order. Without onMessage a message's result is 0.
  ReadResult OnReadable();

  // Releases the "ACK"s of bodies whose texts are stored (ticket at most nStored) and
  // writes them (blnDirect as in FlushAcks). True when any was released.
  bool ReleaseStored(uint64_t nStored, bool blnDirect);
  // A bound keeps this connection from being read: too many texts or bytes awaiting their
  // "ACK", too much "ACK" output the peer has not read, or the store's queue is full.
  bool ShouldPause() const;
  // Only the unread output's bound (the output stall timer runs while it holds).
  bool IsOutputOverBound() const;
  size_t GetAwaitingTexts() const { return m_waits.size(); }
  size_t GetAwaitingBytes() const { return m_nAwaitingBytes; }
  // Writes every "ACK" that is due now (the store's progress included) to the socket
  // without waiting; what the socket does not take stays in the output buffer. For a stop.
  void FlushDue();

  // A frame has begun (at least one header byte) and is not complete yet.
  bool HasPartialFrame() const { return readingBody || receivedLength > 0; }
  // After OnReadable: arms frameTimer for a frame left incomplete (once per frame, so the
  // time runs from the read in which the frame began), disarms it when no frame is open.
  void UpdateFrameTimer();

  BufferEventPtr bev;                                    // owns the socket (close-on-free)
  std::function<int32_t(const char*, size_t)> onMessage;  // the control message handler
  std::function<void()> onClose;                         // removes this connection
  uint32_t expectedLength = 0;  // body length announced by the header
  uint32_t receivedLength = 0;  // header or body bytes received so far
  BodyPtr body;  // expectedLength + 1 bytes while reading a body
  bool readingBody = false;
  bool blnStopAfterFlush = false;  // a handler asked to stop: the loop ends once written
  uint32_t maxBodyLength = kMaxBodyLength;  // a longer header closes the connection
  InFlightBudget* pBudget = nullptr;  // the server's; outlives every connection. May be null.
  KxCommunicationServer* pServer = nullptr;  // the owner; set on accept
  IAckGate* pAckGate = nullptr;  // the server's; outlives every connection. Null: ACK on receipt
  size_t nMaxAwaitingTexts = kMaxAwaitingTexts;
  size_t nMaxAwaitingBytes = kMaxAwaitingBytes;
  size_t nMaxUnreadOutput = kMaxUnreadOutputBytes;
  bool blnPaused = false;  // reading disabled by a bound; the server resumes it
  // The peer ended its sending while "ACK"s still waited: it is closed once they are out.
  bool blnPeerEnded = false;
  bool blnCloseAfterFlush = false;  // closed as soon as the output buffer is empty
  EventPtr outputTimer;             // closes the connection when its output stays over its bound
  EventPtr frameTimer;    // fires when a frame is still incomplete after frameTimeout
  timeval frameTimeout{10, 0};

 private:
  // OnReadable's work before the owed "ACK"s are written.
  ReadResult ReadFrames();
  // Hands the complete body (or an empty one) to the handler, returns to the header state
  // and acknowledges. The handler's result.
  int32_t CompleteMessage();
  void WriteAck();  // owes one "ACK"
  // Writes the owed "ACK"s; blnDirect tries the socket first (see above).
  void FlushAcks(bool blnDirect);
  void ReleaseBody();

  // A body "ACK" waiting for its text's ticket, and how many "ACK"s (itself and those owed
  // after it) its release lets go.
  struct AckWait {
    uint64_t nTicket;
    uint32_t nAcks;
    uint32_t nBytes;  // the body's length
  };

  unsigned char m_header[4] = {0, 0, 0, 0};
  uint32_t m_nAcksOwed = 0;     // "ACK"s due and not yet written
  std::deque<AckWait> m_waits;  // oldest first
  size_t m_nAwaitingBytes = 0;  // sum of m_waits' nBytes
  size_t m_nReserved = 0;  // bytes of pBudget held by the body being received
  uint64_t m_nFrameSerial = 0;  // frames begun on this connection
  uint64_t m_nTimedFrame = 0;   // the frame frameTimer is armed for; 0: disarmed
};
