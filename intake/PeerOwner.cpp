// Owner look-up of a local peer's socket.
#include "intake/PeerOwner.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#endif

#include "foundation/FileHandles.h"

namespace {

std::string ErrnoText(const char* szWhat) {
  return std::string(szWhat) + ": " + std::strerror(errno);
}

}  // namespace

bool GetTcpEndpoints(int fd, TcpEndpoints& endpoints) {
  socklen_t nLen = sizeof(endpoints.local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&endpoints.local), &nLen) != 0 ||
      endpoints.local.sin_family != AF_INET) {
    return false;
  }
  nLen = sizeof(endpoints.peer);
  return getpeername(fd, reinterpret_cast<sockaddr*>(&endpoints.peer), &nLen) == 0 &&
         endpoints.peer.sin_family == AF_INET;
}

namespace {

int OpenDiagSocket() {
#ifdef __linux__
  return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
#else
  errno = ENOSYS;
  return -1;
#endif
}

// One exact-match request on the diagnostics socket fd, its answer read without waiting
// (the kernel queues it before the request call returns).
bool QueryDiag(int fd, unsigned nSequence, const TcpEndpoints& endpoints, uid_t& uid,
               std::string& strHow) {
#ifdef __linux__
  // The peer's socket: its source is the peer's end, its destination the service's end.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = nSequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = endpoints.peer.sin_port;
  message.request.id.idiag_dport = endpoints.local.sin_port;
  message.request.id.idiag_src[0] = endpoints.peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = endpoints.local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    strHow = ErrnoText("socket diagnostics request failed");
    return false;
  }
  // Answers of earlier requests (none are expected) are told apart by their sequence.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t nGot = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (nGot < 0) {
      strHow = ErrnoText("socket diagnostics answer failed");
      return false;
    }
    size_t nLeft = static_cast<size_t>(nGot);
    for (auto* pHeader = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(pHeader, nLeft);
         pHeader = NLMSG_NEXT(pHeader, nLeft)) {
      if (pHeader->nlmsg_seq != nSequence) continue;
      if (pHeader->nlmsg_type == NLMSG_ERROR) {
        const auto* pError = static_cast<const nlmsgerr*>(NLMSG_DATA(pHeader));
        strHow = std::string("socket diagnostics: ") +
                 (pError->error == -ENOENT ? "no such socket" : std::strerror(-pError->error));
        return false;
      }
      if (pHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* pAnswer = static_cast<const inet_diag_msg*>(NLMSG_DATA(pHeader));
      if (pAnswer->id.idiag_sport != endpoints.peer.sin_port ||
          pAnswer->id.idiag_dport != endpoints.local.sin_port ||
          pAnswer->id.idiag_src[0] != endpoints.peer.sin_addr.s_addr ||
          pAnswer->id.idiag_dst[0] != endpoints.local.sin_addr.s_addr) {
        continue;
      }
      uid = static_cast<uid_t>(pAnswer->idiag_uid);
      return true;
    }
  }
#else
  (void)fd;
  (void)nSequence;
  (void)endpoints;
  (void)uid;
  strHow = "socket diagnostics unavailable on this system";
  return false;
#endif
}

}  // namespace

bool LookUpPeerUidByDiag(const TcpEndpoints& endpoints, uid_t& uid, std::string& strHow) {
  UniqueFd sock(OpenDiagSocket());
  if (sock.Get() < 0) {
    strHow = ErrnoText("socket diagnostics unavailable");
    return false;
  }
  return QueryDiag(sock.Get(), 1, endpoints, uid, strHow);
}

bool LookUpPeerUidByProcTable(const TcpEndpoints& endpoints, const char* szTablePath, uid_t& uid,
                              std::string& strHow) {
  UniqueFile pFile(std::fopen(szTablePath, "re"));
  if (!pFile) {
    strHow = ErrnoText(szTablePath);
    return false;
  }
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ...":
  // addresses are the raw network-order 32-bit words printed as hexadecimal numbers of
  // this machine, ports are printed in host order.
  char szLine[512];
  if (!std::fgets(szLine, sizeof(szLine), pFile.get())) {
    strHow = std::string(szTablePath) + ": empty";
    return false;
  }
  const uint32_t nPeerAddr = endpoints.peer.sin_addr.s_addr;
  const uint32_t nLocalAddr = endpoints.local.sin_addr.s_addr;
  const unsigned nPeerPort = ntohs(endpoints.peer.sin_port);
  const unsigned nLocalPort = ntohs(endpoints.local.sin_port);
  while (std::fgets(szLine, sizeof(szLine), pFile.get())) {
    unsigned nSrcAddr = 0, nSrcPort = 0, nDstAddr = 0, nDstPort = 0;
    unsigned long nUid = 0;
    if (std::sscanf(szLine, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %lu", &nSrcAddr,
                    &nSrcPort, &nDstAddr, &nDstPort, &nUid) != 5) {
      continue;
    }
    if (nSrcAddr == nPeerAddr && nSrcPort == nPeerPort && nDstAddr == nLocalAddr &&
        nDstPort == nLocalPort) {
      uid = static_cast<uid_t>(nUid);
      return true;
    }
  }
  strHow = std::string(szTablePath) + ": no matching socket";
  return false;
}

CPeerOwnerLookup::CPeerOwnerLookup() : m_fd(OpenDiagSocket()) {}

CPeerOwnerLookup::~CPeerOwnerLookup() {
  if (m_fd >= 0) close(m_fd);
}

bool CPeerOwnerLookup::LookUp(const TcpEndpoints& endpoints, uid_t& uid, std::string& strHow) {
  std::string strDiag = "socket diagnostics unavailable";
  if (m_fd >= 0 && QueryDiag(m_fd, ++m_nSequence, endpoints, uid, strDiag)) return true;
  std::string strTable;
  if (LookUpPeerUidByProcTable(endpoints, "/proc/net/tcp", uid, strTable)) return true;
  strHow = strDiag + "; " + strTable;
  return false;
}

bool LookUpPeerUid(const TcpEndpoints& endpoints, uid_t& uid, std::string& strHow) {
  std::string strDiag;
  if (LookUpPeerUidByDiag(endpoints, uid, strDiag)) return true;
  std::string strTable;
  if (LookUpPeerUidByProcTable(endpoints, "/proc/net/tcp", uid, strTable)) return true;
  strHow = strDiag + "; " + strTable;
  return false;
}
