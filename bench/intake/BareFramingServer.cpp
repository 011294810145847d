// The ceiling of the intake: a libevent server that speaks only the framing (4-byte
// big-endian length, body) and answers "ACK" after the header and after the body. It
// handles nothing, stores nothing and logs nothing, so logsysd's rate divided by this one's
// is what the service's own work costs on the same loop.
//
// Usage: bare_framing_server [port]   (default 6869, loopback only; SIGTERM/SIGINT end it)
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace {

struct EventBaseFree {
  void operator()(event_base* p) const { event_base_free(p); }
};
struct ListenerFree {
  void operator()(evconnlistener* p) const { evconnlistener_free(p); }
};
struct EventFree {
  void operator()(event* p) const { event_free(p); }
};
struct BufferEventFree {
  void operator()(bufferevent* p) const { bufferevent_free(p); }
};

// Same single-read bound as the service, so both loops take the same bites.
constexpr size_t kMaxSingleRead = 0x100000;

// One connection. States: header (m_blnBody false, m_nHave header bytes so far) and body
// (m_blnBody true, m_nHave of m_nNeed body bytes dropped so far). Loop thread only.
struct Server;
struct Connection {
  Server* pServer = nullptr;
  std::unique_ptr<bufferevent, BufferEventFree> pBev;
  unsigned char header[4] = {0, 0, 0, 0};
  uint32_t nHave = 0;
  uint32_t nNeed = 0;
  bool blnBody = false;
};

// Owns every open connection; the loop thread only.
struct Server {
  event_base* pBase = nullptr;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> mapConnections;
};

void Ack(bufferevent* pBev) { bufferevent_write(pBev, "ACK", 3); }

void OnRead(bufferevent* pBev, void* pCtx) {
  auto* pConn = static_cast<Connection*>(pCtx);
  evbuffer* pInput = bufferevent_get_input(pBev);
  while (evbuffer_get_length(pInput) > 0) {
    if (!pConn->blnBody) {
      const size_t nRead = bufferevent_read(pBev, pConn->header + pConn->nHave, 4 - pConn->nHave);
      pConn->nHave += static_cast<uint32_t>(nRead);
      if (pConn->nHave < 4) continue;
      pConn->nNeed = (uint32_t{pConn->header[0]} << 24) | (uint32_t{pConn->header[1]} << 16) |
                     (uint32_t{pConn->header[2]} << 8) | uint32_t{pConn->header[3]};
      pConn->nHave = 0;
      Ack(pBev);
      if (pConn->nNeed == 0) {
        Ack(pBev);
        continue;
      }
      pConn->blnBody = true;
      continue;
    }
    const size_t nAvail = evbuffer_get_length(pInput);
    const size_t nTake = std::min<size_t>(nAvail, pConn->nNeed - pConn->nHave);
    evbuffer_drain(pInput, nTake);
    pConn->nHave += static_cast<uint32_t>(nTake);
    if (pConn->nHave < pConn->nNeed) continue;
    pConn->nHave = 0;
    pConn->nNeed = 0;
    pConn->blnBody = false;
    Ack(pBev);
  }
}

void OnEvent(bufferevent*, short nEvents, void* pCtx) {
  if (!(nEvents & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
  auto* pConn = static_cast<Connection*>(pCtx);
  pConn->pServer->mapConnections.erase(pConn);  // frees the buffered event, closes fd
}

void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* pCtx) {
  auto* pServer = static_cast<Server*>(pCtx);
  auto pOwned = std::make_unique<Connection>();
  Connection* pConn = pOwned.get();
  pConn->pServer = pServer;
  pConn->pBev.reset(bufferevent_socket_new(pServer->pBase, fd, BEV_OPT_CLOSE_ON_FREE));
  if (!pConn->pBev) {
    evutil_closesocket(fd);
    return;
  }
  // The buffered event owns fd from here on; the map owns the connection.
  pServer->mapConnections.emplace(pConn, std::move(pOwned));
  bufferevent_set_max_single_read(pConn->pBev.get(), kMaxSingleRead);
  bufferevent_setcb(pConn->pBev.get(), OnRead, nullptr, OnEvent, pConn);
  bufferevent_enable(pConn->pBev.get(), EV_READ | EV_WRITE);
}

void OnSignal(evutil_socket_t, short, void* pCtx) {
  event_base_loopbreak(static_cast<event_base*>(pCtx));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int nPort = argc > 1 ? std::atoi(argv[1]) : 6869;
  std::unique_ptr<event_base, EventBaseFree> pBase(event_base_new());
  if (!pBase) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Server server;
  server.pBase = pBase.get();
  std::unique_ptr<evconnlistener, ListenerFree> pListener(evconnlistener_new_bind(
      pBase.get(), OnAccept, &server, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
      reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  if (!pListener) {
    std::fprintf(stderr, "bare_framing_server: cannot bind 127.0.0.1:%d: %s\n", nPort,
                 std::strerror(errno));
    return 1;
  }
  std::unique_ptr<event, EventFree> pTerm(
      evsignal_new(pBase.get(), SIGTERM, OnSignal, pBase.get()));
  std::unique_ptr<event, EventFree> pInt(evsignal_new(pBase.get(), SIGINT, OnSignal, pBase.get()));
  event_add(pTerm.get(), nullptr);
  event_add(pInt.get(), nullptr);
  std::printf("bare framing server on 127.0.0.1:%d\n", nPort);
  std::fflush(stdout);
  event_base_dispatch(pBase.get());
  server.mapConnections.clear();  // before the base goes
  return 0;
}
