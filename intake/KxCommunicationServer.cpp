// The intake's TCP event server on libevent.
#include "intake/KxCommunicationServer.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>


namespace {

// At most this many bytes are taken from one socket per read event.
constexpr ssize_t kMaxSingleRead = 0x100000;

// libevent's locking must be switched on before the first base exists.
void EnableEventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

timeval ToTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

}  // namespace

bool KxCommunicationServer::Complaint::Due(size_t& nQuietBefore) {
  const auto now = std::chrono::steady_clock::now();
  if (blnEver && now - last < kComplaintPeriod) {
    ++nQuiet;
    return false;
  }
  blnEver = true;
  last = now;
  nQuietBefore = nQuiet;
  nQuiet = 0;
  return true;
}

KxCommunicationServer::KxCommunicationServer(int nPort, const char* szAddress,
                                             const IntakeLimits& limits, ILogSink* pLog)
    : m_port(nPort), m_limits(limits), m_pLog(pLog), m_budget(limits.nInFlightBudget) {
  EnableEventThreads();
  m_base.reset(event_base_new());
  if (!m_base) {
    std::printf("evconnlistener_new_bind error!\n");
    std::fprintf(stderr, "Failed to bind: %s\n", "cannot create the event base");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(m_port));
  if (!szAddress || inet_pton(AF_INET, szAddress, &addr.sin_addr) != 1) {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  m_listener.reset(evconnlistener_new_bind(m_base.get(), &KxCommunicationServer::OnAccept, this,
                                           LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                           reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  if (!m_listener) {
    const int nError = errno;
    std::printf("evconnlistener_new_bind error!\n");
    std::fprintf(stderr, "Failed to bind: %s\n", std::strerror(nError));
    m_base.reset();
    return;
  }
  std::printf("KxEventServer bind success.\n");
  // Without an error callback libevent retries a failed accept at once and warns each time:
  // out of descriptors, that is a spinning core and a flood on standard error.
  evconnlistener_set_error_cb(m_listener.get(), &KxCommunicationServer::OnAcceptError);
  m_acceptResumeEvent.reset(
      evtimer_new(m_base.get(), &KxCommunicationServer::OnAcceptResume, this));
  m_stopEvent.reset(event_new(m_base.get(), -1, 0, &KxCommunicationServer::OnStopEvent, this));
  m_storedEvent.reset(event_new(m_base.get(), -1, 0, &KxCommunicationServer::OnStoredEvent, this));
  m_turnEndEvent.reset(
      event_new(m_base.get(), -1, 0, &KxCommunicationServer::OnTurnEndEvent, this));
  m_onNewConnection = [this](evutil_socket_t fd) { handleNewConnection(fd); };
}

KxCommunicationServer::~KxCommunicationServer() {
  m_connections.clear();
  m_vecSignalEvents.clear();
  m_stopEvent.reset();
  m_storedEvent.reset();
  m_turnEndEvent.reset();
  m_acceptResumeEvent.reset();
  m_listener.reset();
  m_base.reset();
}

int KxCommunicationServer::GetPort() const {
  if (!m_listener) return -1;
  sockaddr_in addr{};
  socklen_t nLen = sizeof(addr);
  if (getsockname(evconnlistener_get_fd(m_listener.get()), reinterpret_cast<sockaddr*>(&addr),
                  &nLen) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

int KxCommunicationServer::start() {
  std::printf("begin KxEventServer start.\n");
  if (!IsValid()) {
    std::printf("KxEventServer start error.\n");
    return -1;
  }
  const int nResult = event_base_dispatch(m_base.get());
  switch (nResult) {
    case 0:
      std::printf("KxEventServer start success.\n");
      break;
    case 1:
      std::printf("exited because no events were pending or active.\n");
      break;
    case -1:
      std::printf("KxEventServer start error.\n");
      break;
    default:
      std::printf("other error, the ret is %d.\n", nResult);
      break;
  }
  return nResult;
}

void KxCommunicationServer::stop() {
  if (!m_base) return;
  // The break flag alone is lost when the loop is not running yet (dispatch clears it on
  // entry); the activated stop event stays pending until the loop sees it. Its callback
  // breaks the loop after writing the "ACK"s already due: a break set from here could end
  // the loop before that callback (or the store's) ran.
  if (m_stopEvent) {
    event_active(m_stopEvent.get(), 0, 0);
  } else {
    event_base_loopbreak(m_base.get());
  }
}

void KxCommunicationServer::OnStopEvent(evutil_socket_t, short, void* pCtx) {
  auto* pServer = static_cast<KxCommunicationServer*>(pCtx);
  // "ACK"s already due go out before the loop ends: a text that ended the service (the
  // last application's crash record) is acknowledged like any other.
  pServer->FlushDueAcks();
  event_base_loopbreak(pServer->m_base.get());
}

void KxCommunicationServer::FlushDueAcks() {
  for (auto& entry : m_connections) entry.second->FlushDue();
}

void KxCommunicationServer::NotifyStored() {
  // event_active is thread-safe with libevent's thread support; activations before the
  // callback runs fold into one.
  if (m_storedEvent) event_active(m_storedEvent.get(), 0, 0);
}

void KxCommunicationServer::OnTurnEndEvent(evutil_socket_t, short, void* pCtx) {
  auto* pServer = static_cast<KxCommunicationServer*>(pCtx);
  if (!pServer->m_pAckGate) return;
  // The turn's texts are made durable with one write; their "ACK"s go out right here,
  // without another pass through the poll; only then are the texts passed on.
  pServer->m_pAckGate->SettleTurn();
  OnStoredEvent(-1, 0, pCtx);
  pServer->m_pAckGate->AfterTurnAcks();
}

void KxCommunicationServer::OnStoredEvent(evutil_socket_t, short, void* pCtx) {
  auto* pServer = static_cast<KxCommunicationServer*>(pCtx);
  const uint64_t nStored = pServer->m_pAckGate ? pServer->m_pAckGate->StoredTicket() : 0;
  // Resuming may close a connection (and erase it from the map): walk a copy of the keys.
  std::vector<int32_t> vecFds;
  vecFds.reserve(pServer->m_connections.size());
  for (auto& entry : pServer->m_connections) vecFds.push_back(entry.first);
  for (int32_t fd : vecFds) {
    auto it = pServer->m_connections.find(fd);
    if (it == pServer->m_connections.end()) continue;
    ConnectionContext* pContext = it->second.get();
    if (pContext->blnStopAfterFlush) continue;
    if (pServer->m_pAckGate) pContext->ReleaseStored(nStored, true);
    if (pContext->blnPeerEnded) {
      if (pContext->GetAwaitingTexts() == 0) pServer->CloseAfterFlush(pContext);
      continue;
    }
    if (pContext->blnPaused) pServer->TryResume(pContext);
  }
}

void KxCommunicationServer::CloseAfterFlush(ConnectionContext* pContext) {
  if (evbuffer_get_length(bufferevent_get_output(pContext->bev.get())) == 0) {
    if (pContext->onClose) pContext->onClose();
    return;
  }
  pContext->blnCloseAfterFlush = true;
  bufferevent_setwatermark(pContext->bev.get(), EV_WRITE, 0, 0);  // OnWrite once empty
}

void KxCommunicationServer::TryResume(ConnectionContext* pContext) {
  if (pContext->ShouldPause()) {
    // Still held. Only unread output runs the stall clock.
    if (!pContext->IsOutputOverBound() && pContext->outputTimer) {
      event_del(pContext->outputTimer.get());
    }
    return;
  }
  pContext->blnPaused = false;
  if (pContext->outputTimer) event_del(pContext->outputTimer.get());
  bufferevent_enable(pContext->bev.get(), EV_READ);
  // Frames read before the pause wait in the input buffer: libevent calls back only for new
  // bytes, so they are handled now.
  ServeReadable(pContext);
}

void KxCommunicationServer::OnOutputStall(evutil_socket_t, short, void* pCtx) {
  // Output over its bound for the whole stall time: the peer does not read its "ACK"s.
  auto* pContext = static_cast<ConnectionContext*>(pCtx);
  if (!pContext->IsOutputOverBound()) return;
  if (pContext->onClose) pContext->onClose();
}

bool KxCommunicationServer::AddSignalHandler(int nSignal, std::function<void()> fn) {
  if (!m_base) return false;
  auto pHandler = std::make_unique<std::function<void()>>(std::move(fn));
  EventPtr pEvent(evsignal_new(m_base.get(), nSignal, &KxCommunicationServer::OnSignalEvent,
                               pHandler.get()));
  if (!pEvent || event_add(pEvent.get(), nullptr) != 0) return false;
  m_vecSignalHandlers.push_back(std::move(pHandler));
  m_vecSignalEvents.push_back(std::move(pEvent));
  return true;
}

void KxCommunicationServer::OnSignalEvent(evutil_socket_t, short, void* pCtx) {
  (*static_cast<std::function<void()>*>(pCtx))();
}

void KxCommunicationServer::OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int,
                                     void* pCtx) {
  auto* pServer = static_cast<KxCommunicationServer*>(pCtx);
  if (pServer->m_onNewConnection) {
    pServer->m_onNewConnection(fd);
  } else {
    evutil_closesocket(fd);
  }
}

void KxCommunicationServer::OnAcceptError(evconnlistener* pListener, void* pCtx) {
  auto* pServer = static_cast<KxCommunicationServer*>(pCtx);
  const int nError = EVUTIL_SOCKET_ERROR();
  // Out of descriptors or memory, the same accept fails again at once: rest the listener
  // (the pending connections wait in the kernel's backlog) and try again after the pause.
  if (pServer->m_acceptResumeEvent) {
    evconnlistener_disable(pListener);
    const timeval tvPause = ToTimeval(pServer->m_limits.acceptPause);
    evtimer_add(pServer->m_acceptResumeEvent.get(), &tvPause);
  }
  size_t nQuiet = 0;
  if (pServer->m_acceptComplaint.Due(nQuiet)) {
    std::fprintf(stderr,
                 "Error from accept() call: %s (listener paused %lld ms; %zu more since the "
                 "last line)\n",
                 evutil_socket_error_to_string(nError),
                 static_cast<long long>(pServer->m_limits.acceptPause.count()), nQuiet);
  }
}

void KxCommunicationServer::OnAcceptResume(evutil_socket_t, short, void* pCtx) {
  auto* pServer = static_cast<KxCommunicationServer*>(pCtx);
  if (pServer->m_listener) evconnlistener_enable(pServer->m_listener.get());
}

bool KxCommunicationServer::IsPeerAllowed(evutil_socket_t fd) {
  if (!m_limits.blnSameUserOnly) return true;
#ifdef __linux__
  TcpEndpoints endpoints;
  uid_t peerUid = 0;
  std::string strHow;
  const uid_t ownUid = geteuid();
  bool blnAllowed = false;
  if (!GetTcpEndpoints(static_cast<int>(fd), endpoints)) {
    strHow = "the connection's addresses cannot be read";
  } else if (m_peerLookup.LookUp(endpoints, peerUid, strHow)) {
    // The superuser is let in as well: it can read the service's files and signal or trace
    // the process anyway, so refusing it would protect nothing (and a root supervisor or
    // test harness may talk to a service it started under a plain user).
    blnAllowed = peerUid == ownUid || peerUid == 0;
    if (!blnAllowed) {
      strHow = "its owner uid " + std::to_string(peerUid) + " is not the service's uid " +
               std::to_string(ownUid);
    }
  }
  if (blnAllowed) return true;
  size_t nQuiet = 0;
  if (m_peerComplaint.Due(nQuiet)) {
    const std::string strLine = "connection refused: " + strHow + " (" + std::to_string(nQuiet) +
                                " more refused since the last line)";
    std::printf("%s\n", strLine.c_str());
    if (m_pLog) m_pLog->WriteLog(WideText::FromUtf8(strLine));
  }
  return false;
#else
  (void)fd;
  return true;
#endif
}

void KxCommunicationServer::handleNewConnection(evutil_socket_t fd) {
  if (m_connections.size() >= m_limits.nMaxConnections) {
    evutil_closesocket(fd);
    size_t nQuiet = 0;
    if (m_capComplaint.Due(nQuiet)) {
      std::printf("connection refused: %zu connections are open (%zu more refused since the "
                  "last line)\n",
                  m_connections.size(), nQuiet);
    }
    return;
  }
  if (!IsPeerAllowed(fd)) {
    evutil_closesocket(fd);
    return;
  }
  BufferEventPtr pBev(bufferevent_socket_new(m_base.get(), fd, BEV_OPT_CLOSE_ON_FREE));
  if (!pBev) {
    std::printf("new connection error\n");
    evutil_closesocket(fd);
    return;
  }
  // The buffered event owns fd from here on.
  bufferevent_set_max_single_read(pBev.get(), kMaxSingleRead);
  auto pContext = std::make_unique<ConnectionContext>(std::move(pBev));
  ConnectionContext* pRaw = pContext.get();
  bufferevent_setcb(pRaw->bev.get(), &KxCommunicationServer::OnRead, nullptr,
                    &KxCommunicationServer::OnEvent, pRaw);
  pRaw->maxBodyLength = m_limits.nMaxBodyLength;
  pRaw->pBudget = &m_budget;
  pRaw->frameTimer.reset(evtimer_new(m_base.get(), &KxCommunicationServer::OnFrameTimeout, pRaw));
  pRaw->frameTimeout = ToTimeval(m_limits.frameTimeout);
  pRaw->pAckGate = m_pAckGate;
  pRaw->pServer = this;
  pRaw->nMaxAwaitingTexts = m_limits.nMaxAwaitingTexts;
  pRaw->nMaxAwaitingBytes = m_limits.nMaxAwaitingBytes;
  pRaw->nMaxUnreadOutput = m_limits.nMaxUnreadOutput;
  pRaw->outputTimer.reset(evtimer_new(m_base.get(), &KxCommunicationServer::OnOutputStall, pRaw));
  // The write callback runs once the output has drained to its bound: a connection paused
  // for its unread "ACK"s is read again then.
  bufferevent_setcb(pRaw->bev.get(), &KxCommunicationServer::OnRead,
                    &KxCommunicationServer::OnWrite, &KxCommunicationServer::OnEvent, pRaw);
  bufferevent_setwatermark(pRaw->bev.get(), EV_WRITE, m_limits.nMaxUnreadOutput, 0);
  // The read time-out is the idle bound: libevent restarts it with every byte read.
  const timeval tvIdle = ToTimeval(m_limits.idleTimeout);
  bufferevent_set_timeouts(pRaw->bev.get(), &tvIdle, nullptr);
  if (!pRaw->frameTimer || !pRaw->outputTimer ||
      bufferevent_enable(pRaw->bev.get(), EV_READ | EV_WRITE) != 0) {
    std::printf("new connection error\n");
    return;  // pContext frees the buffered event, which closes fd
  }
  pRaw->onMessage = m_fnHandler;
  pRaw->onClose = [this, fd] { RemoveConnection(fd); };
  // A stale entry under the same descriptor is released before the new one takes its place.
  m_connections.erase(static_cast<int32_t>(fd));
  m_connections.emplace(static_cast<int32_t>(fd), std::move(pContext));
  std::printf("new connection success\n");
}

void KxCommunicationServer::RemoveConnection(evutil_socket_t fd) {
  m_connections.erase(static_cast<int32_t>(fd));
}

void KxCommunicationServer::OnFrameTimeout(evutil_socket_t, short, void* pCtx) {
  // The frame is still incomplete: drop it with its connection (the body's budget returns).
  auto* pContext = static_cast<ConnectionContext*>(pCtx);
  if (pContext->onClose) pContext->onClose();
}

void KxCommunicationServer::OnRead(bufferevent* pBev, void* pCtx) {
  (void)pBev;
  auto* pContext = static_cast<ConnectionContext*>(pCtx);
  pContext->pServer->ServeReadable(pContext);
}

void KxCommunicationServer::ServeReadable(ConnectionContext* pContext) {
  bufferevent* pBev = pContext->bev.get();
  ConnectionContext::ReadResult result;
  do {
    result = pContext->OnReadable();
    // Texts this read handed on wait for their store: the turn's end settles them, once
    // for every connection read in this turn. (Activating an active event changes nothing.)
    if (m_pAckGate && m_turnEndEvent &&
        (pContext->GetAwaitingTexts() > 0 || m_pAckGate->HasTurnTexts())) {
      event_active(m_turnEndEvent.get(), 0, 0);
    }
    // A pause for the "ACK"s counted during the read may be over once they are written
    // (the socket took them): nothing else would resume it, so reading goes on now.
  } while (result == ConnectionContext::ReadResult::kPause && !pContext->ShouldPause());
  if (result == ConnectionContext::ReadResult::kContinue) {
    pContext->UpdateFrameTimer();
    return;
  }
  if (result == ConnectionContext::ReadResult::kPause) {
    // Between frames: no frame is open, so its timer is off. The store's progress
    // (NotifyStored) or the drained output (OnWrite) resumes it.
    pContext->UpdateFrameTimer();
    pContext->blnPaused = true;
    bufferevent_disable(pBev, EV_READ);
    if (pContext->IsOutputOverBound() && pContext->outputTimer &&
        !evtimer_pending(pContext->outputTimer.get(), nullptr)) {
      const timeval tvStall = ToTimeval(m_limits.outputStallTimeout);
      evtimer_add(pContext->outputTimer.get(), &tvStall);
    }
    return;
  }
  event_base* pBase = bufferevent_get_base(pBev);
  if (result == ConnectionContext::ReadResult::kStop) {
    // Stop once the body's "ACK" has reached the socket, so the client that ended the
    // service hears it; a peer that does not take it holds the loop one second at most.
    pContext->blnStopAfterFlush = true;
    bufferevent_disable(pBev, EV_READ);
    bufferevent_setwatermark(pBev, EV_WRITE, 0, 0);
    bufferevent_setcb(pBev, &KxCommunicationServer::OnRead, &KxCommunicationServer::OnWrite,
                      &KxCommunicationServer::OnEvent, pContext);
    const timeval tvGrace{1, 0};
    event_base_loopexit(pBase, &tvGrace);
    return;
  }
  // kClose: onClose destroys the context; nothing may touch it afterwards.
  if (pContext->onClose) pContext->onClose();
}

void KxCommunicationServer::OnWrite(bufferevent* pBev, void* pCtx) {
  auto* pContext = static_cast<ConnectionContext*>(pCtx);
  if (pContext->blnStopAfterFlush) {
    // Only once everything is written (the stop set the low watermark to 0).
    if (evbuffer_get_length(bufferevent_get_output(pBev)) == 0) {
      event_base_loopbreak(bufferevent_get_base(pBev));
    }
    return;
  }
  if (pContext->blnCloseAfterFlush) {
    if (evbuffer_get_length(bufferevent_get_output(pBev)) == 0 && pContext->onClose) {
      pContext->onClose();
    }
    return;
  }
  if (pContext->blnPaused) pContext->pServer->TryResume(pContext);
}

void KxCommunicationServer::OnEvent(bufferevent* pBev, short nEvents, void* pCtx) {
  auto* pContext = static_cast<ConnectionContext*>(pCtx);
  // BEV_EVENT_TIMEOUT: no byte for the idle bound.
  if (!(nEvents & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))) return;
  if (nEvents == (BEV_EVENT_EOF | BEV_EVENT_READING) && !pContext->blnStopAfterFlush &&
      pContext->GetAwaitingTexts() > 0) {
    // The peer has sent everything and may still be reading: the "ACK"s of its stored
    // texts go out before the close (NotifyStored).
    pContext->blnPeerEnded = true;
    bufferevent_disable(pBev, EV_READ);
    return;
  }
  if (pContext->blnStopAfterFlush) event_base_loopbreak(bufferevent_get_base(pBev));
  // onClose destroys the context; nothing may touch it afterwards.
  if (pContext->onClose) pContext->onClose();
}
