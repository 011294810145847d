// Framing of one intake connection.
#include "intake/ConnectionContext.h"

#include <event2/buffer.h>

#include <new>

void ConnectionContext::WriteAck() { bufferevent_write(bev.get(), "ACK", 3); }

int32_t ConnectionContext::CompleteMessage() {
  int32_t nResult = 0;
  if (onMessage) {
    const char* pData = body ? body.get() : "";
    nResult = onMessage(pData, expectedLength);
  }
  body.reset();
  expectedLength = 0;
  receivedLength = 0;
  readingBody = false;
  WriteAck();
  return nResult;
}

ConnectionContext::ReadResult ConnectionContext::OnReadable() {
  evbuffer* pInput = bufferevent_get_input(bev.get());
  // libevent calls back once per arrival, not once per message: everything already
  // buffered (several messages sent back to back) is consumed here.
  while (evbuffer_get_length(pInput) > 0) {
    if (!readingBody) {
      const size_t nRead =
          bufferevent_read(bev.get(), m_header + receivedLength, 4 - receivedLength);
      if (nRead == 0) break;
      receivedLength += static_cast<uint32_t>(nRead);
      if (receivedLength < 4) continue;
      expectedLength = (uint32_t{m_header[0]} << 24) | (uint32_t{m_header[1]} << 16) |
                       (uint32_t{m_header[2]} << 8) | uint32_t{m_header[3]};
      if (expectedLength > kMaxBodyLength) return ReadResult::kClose;
      receivedLength = 0;
      WriteAck();
      if (expectedLength == 0) {
        // Nothing will follow: complete at once rather than wait for a body that never comes.
        if (CompleteMessage() == 1) return ReadResult::kStop;
        continue;
      }
      body.reset(new (std::nothrow) char[size_t{expectedLength} + 1]);
      if (!body) return ReadResult::kClose;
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
