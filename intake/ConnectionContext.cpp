// Framing of one intake connection.
#include "intake/ConnectionContext.h"

#include <event2/buffer.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

void BodyRelease::operator()(char* p) const {
  if (nMapped > 0) {
    munmap(p, nMapped);
  } else {
    delete[] p;
  }
}

BodyPtr AllocateBody(size_t nBytes) {
  if (nBytes < kMappedBodyBytes) return BodyPtr(new (std::nothrow) char[nBytes], BodyRelease{});
  void* p = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return BodyPtr(nullptr, BodyRelease{});
  return BodyPtr(static_cast<char*>(p), BodyRelease{nBytes});
}

ConnectionContext::~ConnectionContext() { ReleaseBody(); }

void ConnectionContext::ReleaseBody() {
  body.reset();
  if (pBudget && m_nReserved > 0) pBudget->Give(m_nReserved);
  m_nReserved = 0;
}

void ConnectionContext::UpdateFrameTimer() {
  if (!frameTimer) return;
  if (!HasPartialFrame()) {
    if (m_nTimedFrame != 0) {
      event_del(frameTimer.get());
      m_nTimedFrame = 0;
    }
    return;
  }
  // A frame left incomplete at the end of a read began during that read (an older one would
  // be armed already), so its time runs from now.
  if (m_nTimedFrame == m_nFrameSerial) return;
  event_add(frameTimer.get(), &frameTimeout);
  m_nTimedFrame = m_nFrameSerial;
}

void ConnectionContext::WriteAck() {
  // Behind a body still waiting for its text to be stored, an "ACK" waits too.
  if (m_waits.empty()) {
    ++m_nAcksOwed;
  } else {
    ++m_waits.back().nAcks;
  }
}

bool ConnectionContext::ReleaseStored(uint64_t nStored, bool blnDirect) {
  bool blnReleased = false;
  while (!m_waits.empty() && m_waits.front().nTicket <= nStored) {
    m_nAcksOwed += m_waits.front().nAcks;
    m_nAwaitingBytes -= m_waits.front().nBytes;
    m_waits.pop_front();
    blnReleased = true;
  }
  if (m_nAcksOwed > 0) FlushAcks(blnDirect);
  return blnReleased;
}

bool ConnectionContext::IsOutputOverBound() const {
  // "ACK"s counted during this read and not yet written count as output already.
  return evbuffer_get_length(bufferevent_get_output(bev.get())) + size_t{m_nAcksOwed} * 3 >
         nMaxUnreadOutput;
}

bool ConnectionContext::ShouldPause() const {
  return m_waits.size() >= nMaxAwaitingTexts || m_nAwaitingBytes >= nMaxAwaitingBytes ||
         IsOutputOverBound() || (pAckGate && pAckGate->IsQueueFull());
}

void ConnectionContext::FlushDue() {
  if (pAckGate) {
    ReleaseStored(pAckGate->StoredTicket(), true);
  } else {
    FlushAcks(true);
  }
}

void ConnectionContext::FlushAcks(bool blnDirect) {
  // "ACK" repeated: any run of owed answers is a prefix of it, chunk after chunk.
  static constexpr char kAcks[] =
      "ACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACK"
      "ACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACKACK";
  static_assert((sizeof(kAcks) - 1) % 3 == 0, "whole answers only");
  evbuffer* pOutput = bufferevent_get_output(bev.get());
  const evutil_socket_t fd = bufferevent_getfd(bev.get());
  size_t nLeft = size_t{m_nAcksOwed} * 3;
  m_nAcksOwed = 0;
  while (nLeft > 0) {
    const size_t nChunk = std::min(nLeft, sizeof(kAcks) - 1);
    size_t nSent = 0;
    // Straight to the socket only when nothing waits before these bytes in the buffer, so
    // the order holds. A full socket or an error leaves the rest to the buffered event,
    // which meets the error itself and reports it through the event callback.
    if (blnDirect && fd >= 0 && evbuffer_get_length(pOutput) == 0) {
      const ssize_t n = send(fd, kAcks, nChunk, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) nSent = static_cast<size_t>(n);
    }
    if (nSent < nChunk) bufferevent_write(bev.get(), kAcks + nSent, nChunk - nSent);
    nLeft -= nChunk;
  }
}

int32_t ConnectionContext::CompleteMessage() {
  int32_t nResult = 0;
  const bool blnWaitForStore = pAckGate && pAckGate->IsAckAfterStore();
  const uint64_t nTicketBefore = blnWaitForStore ? pAckGate->LastQueuedTicket() : 0;
  if (onMessage) {
    const char* pData = body ? body.get() : "";
    nResult = onMessage(pData, expectedLength);
  }
  const uint32_t nLength = expectedLength;
  ReleaseBody();
  expectedLength = 0;
  receivedLength = 0;
  readingBody = false;
  const uint64_t nTicket = blnWaitForStore ? pAckGate->LastQueuedTicket() : 0;
  if (nTicket != nTicketBefore && nTicket > pAckGate->StoredTicket()) {
    // The handler queued a text: its "ACK" goes once the text is stored.
    m_waits.push_back(AckWait{nTicket, 1, nLength});
    m_nAwaitingBytes += nLength;
  } else {
    WriteAck();  // nothing stored for it (or stored already): acknowledged now
  }
  return nResult;
}

ConnectionContext::ReadResult ConnectionContext::OnReadable() {
  const ReadResult result = ReadFrames();
  if (result == ReadResult::kClose) {
    // The texts handled before the broken frame keep the "ACK"s already due: written
    // straight to the socket (best effort) before the connection goes. "ACK"s that still
    // wait for the store go with the connection.
    FlushAcks(true);
    return result;
  }
  // A text stored while this read was handled (or before) is acknowledged with it.
  if (pAckGate && !m_waits.empty()) {
    ReleaseStored(pAckGate->StoredTicket(), result != ReadResult::kStop);
  }
  // A stop waits for the buffered event to have written its "ACK"s.
  FlushAcks(result != ReadResult::kStop);
  return result;
}

ConnectionContext::ReadResult ConnectionContext::ReadFrames() {
  evbuffer* pInput = bufferevent_get_input(bev.get());
  // libevent calls back once per arrival, not once per message: everything already
  // buffered (several messages sent back to back) is consumed here.
  while (evbuffer_get_length(pInput) > 0) {
    if (!readingBody) {
      // Bounds are checked between frames only: a paused connection holds no partial frame.
      if (receivedLength == 0 && ShouldPause()) return ReadResult::kPause;
      if (receivedLength == 0) ++m_nFrameSerial;
      const size_t nRead =
          bufferevent_read(bev.get(), m_header + receivedLength, 4 - receivedLength);
      if (nRead == 0) break;
      receivedLength += static_cast<uint32_t>(nRead);
      if (receivedLength < 4) continue;
      expectedLength = (uint32_t{m_header[0]} << 24) | (uint32_t{m_header[1]} << 16) |
                       (uint32_t{m_header[2]} << 8) | uint32_t{m_header[3]};
      if (expectedLength > maxBodyLength) return ReadResult::kClose;
      if (expectedLength > 0 && pBudget) {
        if (!pBudget->Take(expectedLength)) return ReadResult::kClose;
        m_nReserved = expectedLength;
      }
      if (expectedLength > 0) {
        body = AllocateBody(size_t{expectedLength} + 1);
        if (!body) return ReadResult::kClose;
      }
      receivedLength = 0;
      WriteAck();
      if (expectedLength == 0) {
        // Nothing will follow: complete at once rather than wait for a body that never comes.
        if (CompleteMessage() == 1) return ReadResult::kStop;
        continue;
      }
      readingBody = true;
      continue;
    }
    const size_t nRead =
        bufferevent_read(bev.get(), body.get() + receivedLength, expectedLength - receivedLength);
    if (nRead == 0) break;
    receivedLength += static_cast<uint32_t>(nRead);
    if (receivedLength < expectedLength) continue;
    body[expectedLength] = '\0';
    if (CompleteMessage() == 1) return ReadResult::kStop;
  }
  return ReadResult::kContinue;
}
