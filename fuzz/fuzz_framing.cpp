// The intake connection's framing state machine fed arbitrary bytes in arbitrary chunks.
// A buffered event without a socket stands in for the connection: chunks are appended to
// its input buffer, OnReadable runs after each, and the "ACK"s pile up in its output
// buffer. A plain model of the framing, run over the whole stream, says which bodies the
// handler must see, how many "ACK"s must be written and whether the connection must be
// dropped; any difference aborts.
//
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "intake/ConnectionContext.h"

namespace {

struct EventBaseFree {
  void operator()(event_base* p) const { event_base_free(p); }
};

// What the stream must produce: complete bodies in order, the number of "ACK"s, and
// whether a header above the bound appears (everything after it is never read).
struct Expected {
  std::vector<std::string> vecBodies;
  size_t nAcks = 0;
  bool blnClose = false;
};

Expected Model(const std::string& strStream) {
  Expected e;
  size_t nPos = 0;
  while (strStream.size() - nPos >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(strStream.data() + nPos);
    const uint32_t nLen =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    if (nLen > ConnectionContext::kMaxBodyLength) {
      e.blnClose = true;
      return e;
    }
    nPos += 4;
    ++e.nAcks;  // the header's
    if (strStream.size() - nPos < nLen) return e;
    e.vecBodies.push_back(strStream.substr(nPos, nLen));
    ++e.nAcks;  // the body's
    nPos += nLen;
  }
  return e;
}

void Check(bool blnOk, const char* szWhat) {
  if (!blnOk) {
    std::fprintf(stderr, "framing mismatch: %s\n", szWhat);
    std::abort();
  }
}

// The byte stream a peer sends, from the fuzzer's bytes: records of a tag byte and a length
// byte n; tag % 4 == 0 appends n raw bytes (any header, any length), other tags append a
// well-formed frame with an n-byte body. Raw records reach every header value; frames keep
// most bodies small, so the fuzzer is not spending its time allocating 64 MiB bodies.
std::string BuildStream(const uint8_t* pData, size_t nSize) {
  std::string strStream;
  size_t nPos = 0;
  while (nPos + 2 <= nSize) {
    const uint8_t nTag = pData[nPos];
    const size_t nLen = pData[nPos + 1];
    nPos += 2;
    const size_t nTake = std::min(nLen, nSize - nPos);
    if (nTag % 4 != 0) {
      const char header[4] = {0, 0, 0, static_cast<char>(nLen)};
      strStream.append(header, 4);
    }
    strStream.append(reinterpret_cast<const char*>(pData + nPos), nTake);
    if (nTag % 4 != 0) strStream.append(nLen - nTake, 'x');
    nPos += nTake;
  }
  return strStream;
}

// One connection fed strStream in arrivals of at most nMaxChunk bytes; aborts on any
// difference from the model.
void RunOne(event_base* pBase, uint8_t nPattern, size_t nMaxChunk, const std::string& strStream) {
  BufferEventPtr pBev(bufferevent_socket_new(pBase, -1, 0));
  // No socket: nothing may be scheduled; writes only collect in the output buffer. A socket
  // event freezes the end of its input and the start of its output (only the socket fills
  // or drains them); here the fuzzer plays the socket.
  bufferevent_disable(pBev.get(), EV_READ | EV_WRITE);
  evbuffer_unfreeze(bufferevent_get_input(pBev.get()), 0);
  evbuffer_unfreeze(bufferevent_get_output(pBev.get()), 1);
  ConnectionContext context(std::move(pBev));
  // The fuzzer plays a peer that never reads: the unread-output bound would pause reading
  // after some thousands of "ACK"s, which the model does not describe.
  context.nMaxUnreadOutput = SIZE_MAX;
  std::vector<std::string> vecSeen;
  int nCall = 0;
  context.onMessage = [&](const char* pBody, size_t nLen) -> int32_t {
    vecSeen.emplace_back(pBody, nLen);
    Check(pBody[nLen] == '\0', "body not terminated");
    return (nPattern >> (nCall++ % 8)) & 1;  // 1 asks the loop to stop
  };

  bool blnClosed = false;
  size_t nPos = 0;
  uint32_t nState = nPattern * 2654435761u + static_cast<uint32_t>(nMaxChunk);
  while (nPos < strStream.size() && !blnClosed) {
    nState = nState * 1103515245u + 12345u;
    const size_t nChunk = std::min<size_t>((nState >> 16) % nMaxChunk + 1, strStream.size() - nPos);
    if (evbuffer_add(bufferevent_get_input(context.bev.get()), strStream.data() + nPos, nChunk) !=
        0) {
      Check(false, "input buffer refused the chunk");
    }
    nPos += nChunk;
    // A stop leaves the rest buffered; the loop, run again, calls back on the next arrival
    // (modelled by calling until nothing is left or the state machine waits for more).
    for (;;) {
      const ConnectionContext::ReadResult r = context.OnReadable();
      if (r == ConnectionContext::ReadResult::kClose) {
        blnClosed = true;
        break;
      }
      if (r == ConnectionContext::ReadResult::kContinue) break;
      Check(r != ConnectionContext::ReadResult::kPause, "paused without a bound");
    }
  }

  const Expected e = Model(strStream.substr(0, nPos));
  Check(blnClosed == e.blnClose, "close decision");
  Check(vecSeen == e.vecBodies, "bodies handed to the handler");
  evbuffer* pOut = bufferevent_get_output(context.bev.get());
  const size_t nOut = evbuffer_get_length(pOut);
  Check(nOut == 3 * e.nAcks, "number of ACK bytes");
  std::string strOut(nOut, '\0');
  Check(evbuffer_copyout(pOut, &strOut[0], nOut) == static_cast<ev_ssize_t>(nOut), "copy out");
  for (size_t i = 0; i < nOut; i += 3) Check(strOut.compare(i, 3, "ACK") == 0, "ACK bytes");
}

}  // namespace

// Input: byte 0 picks the handler's answers (bit i answers the i-th message, cyclically),
// byte 1 the largest arrival (1..64 bytes; arrival sizes follow from it), then the records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 2) return 0;
  static std::unique_ptr<event_base, EventBaseFree> s_pBase(event_base_new());
  const uint8_t nPattern = pData[0];
  const size_t nMaxChunk = pData[1] % 64 + 1;
  const std::string strStream = BuildStream(pData + 2, nSize - 2);
  RunOne(s_pBase.get(), nPattern, nMaxChunk, strStream);
  // libevent finishes freeing a buffered event from its loop: let it, so nothing stays
  // allocated between inputs (the leak checker would count it).
  event_base_loop(s_pBase.get(), EVLOOP_NONBLOCK);
  return 0;
}
