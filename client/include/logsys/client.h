#pragma once
// The host application's client of the logsysd service: a bounded queue of telemetry texts
// and one background thread that owns the connection, frames each text, waits for its
// "ACK"s, reconnects with back-off, sends heartbeats and can start the service.
// Safe to use from any number of threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logsys/export.h"
#include "logsys/messages.h"

namespace logsys {
inline namespace v1 {

// The longest JSON text Send takes: the service closes a connection whose control text
// ("74;2025;" + JSON) is longer than 1 MiB.
constexpr size_t kMaxJsonBytes = (size_t(1) << 20) - 8;
// What every queued item (text or upload switch) costs against ClientOptions::queueBytes
// besides its JSON bytes, so that empty and tiny texts are bounded too.
constexpr size_t kQueuedItemOverhead = 64;

struct ClientOptions {
  std::string host = "127.0.0.1";  // IPv4 address or host name of the service
  uint16_t port = 6868;
  // Bytes the queue holds at most: each item's JSON bytes plus kQueuedItemOverhead. An item
  // that does not fit is refused.
  size_t queueBytes = 4u << 20;
  // Items (texts and upload switches) the queue holds at most.
  size_t queueItems = 16384;
  // Period of the heartbeat ("2027;0") while connected; zero turns heartbeats off. The
  // service ends itself when it hears none for about five minutes.
  std::chrono::milliseconds heartbeat{30000};
  // When not empty: the logsysd executable started (detached, in a session of its own, with
  // only descriptors 0-2 open on /dev/null, default signal handling and serviceArgs as its
  // one argument) when a connection is refused, at most once per serviceRestartGap.
  std::string servicePath;
  std::string serviceArgs;  // "root;product;upload;tag[;sub1[;sub2]]"
  std::chrono::milliseconds serviceRestartGap{10000};
  // Bounds of one network wait; a connection that exceeds them is dropped and redone.
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds ackTimeout{5000};
  // Reconnect back-off: starts at the first, doubles to the second, with jitter.
  std::chrono::milliseconds reconnectMin{50};
  std::chrono::milliseconds reconnectMax{2000};
  // false (at most once): a text whose body went out but whose last "ACK" never came is
  // counted as unconfirmed and not sent again, so nothing arrives twice but it may be lost.
  // true (at least once): such a text is sent again first, in order, on the next
  // connection; it may then be stored twice (see the README for each service setting).
  bool resendUnconfirmed = false;
};

struct ClientStats {
  // Items waiting now: texts and upload switches, the one in flight included.
  uint64_t queued = 0;
  // What the queued items cost against ClientOptions::queueBytes: their JSON bytes plus
  // kQueuedItemOverhead each (upload switches included).
  uint64_t queuedBytes = 0;
  uint64_t sent = 0;  // texts the service acknowledged (both "ACK"s)
  // Refused by Send (queue full, longer than kMaxJsonBytes, holding a NUL), or still queued
  // when closed.
  uint64_t dropped = 0;
  uint64_t reconnects = 0;  // successful connections after the first one
  // Texts whose body went out but whose last "ACK" never came (the connection broke in
  // between) and that were not sent again (resendUnconfirmed false); the service may or
  // may not have stored them.
  uint64_t unconfirmed = 0;
  uint64_t heartbeats = 0;       // heartbeats acknowledged
  uint64_t serviceStarts = 0;    // times servicePath was started
  uint64_t resent = 0;           // sends of a text again after its "ACK" was cut off
  uint64_t connectFailures = 0;  // connection attempts that failed
};

// Threads: the constructor starts the transport thread; Exit and the destructor stop and
// join it. Every other member may be called from any thread at any time.
// Each member is exported on its own, so that nothing of Impl leaves the library.
class Client {
 public:
  LOGSYS_CLIENT_API Client();
  LOGSYS_CLIENT_API explicit Client(const ClientOptions& options);
  // Stops the transport without sending more (call Exit first to deliver); what is still
  // queued is discarded and counted as dropped.
  LOGSYS_CLIENT_API ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one telemetry JSON text (sent as "74;2025;" + json). Never blocks on the
  // network. False when the text is refused (the queue is full, the text is longer than
  // kMaxJsonBytes or holds a NUL: counted as dropped; the queued ones are kept) or the
  // client is closed (after Exit).
  LOGSYS_CLIENT_API bool Send(std::string_view json);
  // Queues the upload switch ("2028;1" or "2028;0"). Switches queued one after another
  // with no text between them collapse into the last. False when the queue is full or
  // after Exit.
  LOGSYS_CLIENT_API bool SetUploadAllowed(bool allowed);
  // Waits until every item accepted before the call was acknowledged (true), or until the
  // time-out passes, or until one of them is settled without an acknowledgement (dropped
  // at close, unconfirmed) (false). The client stays open.
  LOGSYS_CLIENT_API bool Flush(std::chrono::milliseconds timeout);
  // Closes the client: sends what is queued, then the exit announcement "2026;" + app, and
  // stops the transport. True when every text this client accepted, and the announcement,
  // were acknowledged within the time-out (an announcement whose last "ACK" is cut off by
  // the service ending counts as acknowledged: that is how the last exit ends it); an
  // unconfirmed text (ClientStats) makes it false. Returns within about the time-out;
  // false when called twice.
  LOGSYS_CLIENT_API bool Exit(std::string_view app, std::chrono::milliseconds timeout);
  LOGSYS_CLIENT_API ClientStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

// The library's version, "major.minor.patch".
LOGSYS_CLIENT_API const char* ClientVersion();

}  // namespace v1
}  // namespace logsys
