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

#include "logsys/messages.h"

namespace logsys {

struct ClientOptions {
  std::string host = "127.0.0.1";  // IPv4 address or host name of the service
  uint16_t port = 6868;
  // Bytes of JSON text the queue holds at most; a text that does not fit is refused.
  size_t queueBytes = 4u << 20;
  // Period of the heartbeat ("2027;0") while connected; zero turns heartbeats off. The
  // service ends itself when it hears none for about five minutes.
  std::chrono::milliseconds heartbeat{30000};
  // When not empty: the logsysd executable started (detached, with serviceArgs as its one
  // argument) when a connection is refused, at most once per serviceRestartGap.
  std::string servicePath;
  std::string serviceArgs;  // "root;product;upload;tag[;sub1[;sub2]]"
  std::chrono::milliseconds serviceRestartGap{10000};
  // Bounds of one network wait; a connection that exceeds them is dropped and redone.
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds ackTimeout{5000};
  // Reconnect back-off: starts at the first, doubles to the second, with jitter.
  std::chrono::milliseconds reconnectMin{50};
  std::chrono::milliseconds reconnectMax{2000};
};

struct ClientStats {
  uint64_t queued = 0;       // texts waiting now (the one in flight included)
  uint64_t queuedBytes = 0;  // their JSON bytes, against ClientOptions::queueBytes
  uint64_t sent = 0;         // texts the service acknowledged (both "ACK"s)
  uint64_t dropped = 0;      // refused by a full queue, or still queued when closed
  uint64_t reconnects = 0;   // connections opened after the first one
  // Texts whose body went out but whose last "ACK" never came (the connection broke in
  // between). They are not sent again, so a text never arrives twice; the service may
  // or may not have stored them.
  uint64_t unconfirmed = 0;
  uint64_t heartbeats = 0;     // heartbeats acknowledged
  uint64_t serviceStarts = 0;  // times servicePath was started
};

// Threads: the constructor starts the transport thread; Exit and the destructor stop and
// join it. Every other member may be called from any thread at any time.
class Client {
 public:
  explicit Client(ClientOptions options = ClientOptions());
  // Stops the transport without sending more (call Exit first to deliver); what is still
  // queued is discarded and counted as dropped.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one telemetry JSON text (sent as "74;2025;" + json). Never blocks on the
  // network. False only when the queue is full (the new text is dropped and counted;
  // the queued ones are kept) or the client is closed (after Exit).
  bool Send(std::string_view json);
  // Queues the upload switch ("2028;1" or "2028;0"); outside the byte bound. False after Exit.
  bool SetUploadAllowed(bool allowed);
  // Closes the client: sends what is queued, then the exit announcement "2026;" + app, and
  // stops the transport. True when every text this client accepted, and the announcement,
  // were acknowledged within the time-out (an announcement whose last "ACK" is cut off by
  // the service ending counts as acknowledged: that is how the last exit ends it); an
  // unconfirmed text (ClientStats) makes it false. Returns within about the time-out;
  // false when called twice.
  bool Exit(std::string_view app, std::chrono::milliseconds timeout);
  ClientStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

// The library's version, "major.minor.patch".
const char* ClientVersion();

}  // namespace logsys
