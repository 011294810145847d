#pragma once
// The intake's TCP event server: one libevent base, one listener on the loopback address,
// one buffered event per connection, all driven by the thread that calls start().
#include <event2/event.h>
#include <event2/listener.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/ServiceContext.h"
#include "intake/ConnectionContext.h"
#include "intake/IntakeBounds.h"
#include "intake/PeerOwner.h"

struct EventBaseFree {
  void operator()(event_base* p) const { event_base_free(p); }
};
using EventBasePtr = std::unique_ptr<event_base, EventBaseFree>;
struct ListenerFree {
  void operator()(evconnlistener* p) const { evconnlistener_free(p); }
};
using ListenerPtr = std::unique_ptr<evconnlistener, ListenerFree>;

// Threads: everything runs on the event-loop thread (the one inside start()) except stop(),
// which any thread may call. Construction and destruction happen on that same thread while
// the loop is not running.
//
// What a peer can cost is bounded by IntakeLimits: connections at once, body length, the
// bytes of all bodies in flight, the time a frame may take and a connection may stay silent,
// and the owner of the peer's socket (only the service's own user, and the superuser, are
// served). A failed
// accept pauses the listener instead of spinning on it.
class KxCommunicationServer {
 public:
  using MessageHandler = std::function<int32_t(const char*, size_t)>;

  // Creates the event base (with libevent's thread support switched on first, so stop()
  // reaches the loop from other threads) and binds the listener on szAddress:nPort; the
  // host application is local, so the default address is the loopback one. Port 0 picks a
  // free port (GetPort answers it). On failure prints "evconnlistener_new_bind error!" on
  // standard output and "Failed to bind: <reason>" on standard error; IsValid() is false.
  // pLog, when given, hears every refused connection as well (not owned; it outlives the
  // server).
  explicit KxCommunicationServer(int nPort, const char* szAddress = "127.0.0.1",
                                 const IntakeLimits& limits = IntakeLimits(),
                                 ILogSink* pLog = nullptr);
  // Releases every connection (closing its socket), the signal and stop events, the
  // listener and the event base.
  ~KxCommunicationServer();
  KxCommunicationServer(const KxCommunicationServer&) = delete;
  KxCommunicationServer& operator=(const KxCommunicationServer&) = delete;

  // The base exists and the listener is bound.
  bool IsValid() const { return m_base && m_listener; }
  // The bound port (the requested one unless it was 0); -1 when not bound.
  int GetPort() const;

  // Runs the loop on the calling thread until it is stopped or has nothing to wait for,
  // prints how it ended, and answers event_base_dispatch's result (-1 when not valid).
  int start();
  // Asks the loop to end after the running callback. Any thread, any time: a stop asked
  // before start() still ends the loop as soon as it runs.
  void stop();

  // Sets up an accepted socket; the server owns fd from here on. Beyond the connection cap,
  // or when the peer's socket belongs to another user than the service's own or the
  // superuser (or its owner cannot be found), the socket is closed at once without a byte
  // written.
  void handleNewConnection(evutil_socket_t fd);

  // The handler given to every new connection (the service's: HandleControlMessage on its
  // control target). Without one every body is acknowledged and ignored. Before start().
  void SetMessageHandler(MessageHandler fnHandler) { m_fnHandler = std::move(fnHandler); }
  // Runs fn on the loop thread whenever signal nSignal arrives (libevent signal event, not
  // an asynchronous handler). Before start(); false when the event cannot be set up.
  bool AddSignalHandler(int nSignal, std::function<void()> fn);
  // The store's side of "ACK"-after-store and of the queue's bound (null: every body is
  // acknowledged on receipt, and only the connection's own bounds pause it). Before start();
  // the gate must outlive the server's loop.
  void SetAckGate(IAckGate* pGate) { m_pAckGate = pGate; }
  // Any thread: the store has made progress (a commit): the loop releases the "ACK"s now
  // due and resumes connections paused by the store's bounds.
  void NotifyStored();
  // Open connections; loop thread only.
  size_t GetConnectionCount() const { return m_connections.size(); }
  // Bytes of the in-flight budget held by bodies being received; loop thread only.
  size_t GetInFlightBytes() const { return m_budget.Used(); }

 private:
  static void OnAccept(evconnlistener* pListener, evutil_socket_t fd, sockaddr* pAddr,
                       int nLen, void* pCtx);
  static void OnRead(bufferevent* pBev, void* pCtx);
  static void OnWrite(bufferevent* pBev, void* pCtx);
  static void OnEvent(bufferevent* pBev, short nEvents, void* pCtx);
  static void OnStopEvent(evutil_socket_t fd, short nEvents, void* pCtx);
  static void OnSignalEvent(evutil_socket_t fd, short nEvents, void* pCtx);
  static void OnAcceptError(evconnlistener* pListener, void* pCtx);
  static void OnAcceptResume(evutil_socket_t fd, short nEvents, void* pCtx);
  static void OnFrameTimeout(evutil_socket_t fd, short nEvents, void* pCtx);
  static void OnOutputStall(evutil_socket_t fd, short nEvents, void* pCtx);
  static void OnTurnEndEvent(evutil_socket_t fd, short events, void* pCtx);
  static void OnStoredEvent(evutil_socket_t fd, short nEvents, void* pCtx);
  // Handles what a connection's input holds, as a read event does. May destroy it.
  void ServeReadable(ConnectionContext* pContext);
  // Reads a paused connection again when no bound holds it any more. May destroy it.
  void TryResume(ConnectionContext* pContext);
  // Closes a connection whose peer ended its sending once its output is written. May
  // destroy it.
  void CloseAfterFlush(ConnectionContext* pContext);
  // Writes the "ACK"s due on every connection (a stop).
  void FlushDueAcks();
  void RemoveConnection(evutil_socket_t fd);
  // Whether the peer of fd may be served; says why not (rate-limited) when it may not.
  bool IsPeerAllowed(evutil_socket_t fd);

  // A complaint printed at most once per kComplaintPeriod; the ones in between are counted
  // and their number joins the next line printed.
  struct Complaint {
    std::chrono::steady_clock::time_point last{};
    bool blnEver = false;
    size_t nQuiet = 0;
    // True when a line may be printed now; nQuietBefore receives the lines held back.
    bool Due(size_t& nQuietBefore);
  };

  // Destruction runs bottom-up: connections and events go before the listener and base.
  int m_port;
  IntakeLimits m_limits;
  ILogSink* m_pLog;
  InFlightBudget m_budget;  // outlives every connection (declared before m_connections)
  Complaint m_acceptComplaint;
  Complaint m_capComplaint;
  Complaint m_peerComplaint;
  CPeerOwnerLookup m_peerLookup;
  EventBasePtr m_base;
  ListenerPtr m_listener;
  EventPtr m_stopEvent;  // activated by stop(); its callback breaks the loop
  EventPtr m_storedEvent;          // activated by NotifyStored(); its callback releases "ACK"s
  // Activated by a read that left texts awaiting their "ACK": runs after every read of the
  // loop's turn and asks the gate to settle what the turn stored (IAckGate::SettleTurn).
  EventPtr m_turnEndEvent;
  IAckGate* m_pAckGate = nullptr;  // not owned
  EventPtr m_acceptResumeEvent;  // re-enables the listener after an accept error's pause
  std::vector<std::unique_ptr<std::function<void()>>> m_vecSignalHandlers;  // stable addresses
  std::vector<EventPtr> m_vecSignalEvents;
  MessageHandler m_fnHandler;
  std::function<void(evutil_socket_t)> m_onNewConnection;
  std::unordered_map<int32_t, std::unique_ptr<ConnectionContext>> m_connections;
};
