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

// The four address words of an IPv4 address as a dual-stack IPv6 socket holds it
// (::ffff:a.b.c.d), in network order.
void MappedWords(uint32_t nAddr, uint32_t words[4]) {
  words[0] = 0;
  words[1] = 0;
  words[2] = htonl(0xffffu);
  words[3] = nAddr;
}

// One exact-match request on the diagnostics socket fd, its answer read without waiting
// (the kernel queues it before the request call returns). nFamily AF_INET6 looks for a
// dual-stack peer socket, which the kernel keeps under the IPv4-mapped addresses.
bool QueryDiag(int fd, unsigned nSequence, const TcpEndpoints& endpoints, int nFamily, uid_t& uid,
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
  uint32_t src[4] = {endpoints.peer.sin_addr.s_addr, 0, 0, 0};
  uint32_t dst[4] = {endpoints.local.sin_addr.s_addr, 0, 0, 0};
  if (nFamily == AF_INET6) {
    MappedWords(endpoints.peer.sin_addr.s_addr, src);
    MappedWords(endpoints.local.sin_addr.s_addr, dst);
  }
  message.request.sdiag_family = static_cast<uint8_t>(nFamily);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = endpoints.peer.sin_port;
  message.request.id.idiag_dport = endpoints.local.sin_port;
  std::memcpy(message.request.id.idiag_src, src, sizeof(src));
  std::memcpy(message.request.id.idiag_dst, dst, sizeof(dst));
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
          std::memcmp(pAnswer->id.idiag_src, src, nFamily == AF_INET6 ? 16 : 4) != 0 ||
          std::memcmp(pAnswer->id.idiag_dst, dst, nFamily == AF_INET6 ? 16 : 4) != 0) {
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
  (void)nFamily;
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
  if (QueryDiag(sock.Get(), 1, endpoints, AF_INET, uid, strHow)) return true;
  std::string strHow6;
  if (QueryDiag(sock.Get(), 2, endpoints, AF_INET6, uid, strHow6)) return true;
  strHow += "; as IPv6: " + strHow6;
  return false;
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
  // this machine (one word in /proc/net/tcp, four in /proc/net/tcp6, where a dual-stack
  // socket holds ::ffff:a.b.c.d), ports are printed in host order.
  char szLine[512];
  if (!std::fgets(szLine, sizeof(szLine), pFile.get())) {
    strHow = std::string(szTablePath) + ": empty";
    return false;
  }
  uint32_t peerWords[4];
  uint32_t localWords[4];
  MappedWords(endpoints.peer.sin_addr.s_addr, peerWords);
  MappedWords(endpoints.local.sin_addr.s_addr, localWords);
  const unsigned nPeerPort = ntohs(endpoints.peer.sin_port);
  const unsigned nLocalPort = ntohs(endpoints.local.sin_port);
  while (std::fgets(szLine, sizeof(szLine), pFile.get())) {
    unsigned src[4] = {0, 0, 0, 0}, dst[4] = {0, 0, 0, 0};
    unsigned nSrcPort = 0, nDstPort = 0;
    unsigned long nUid = 0;
    bool blnMatch = false;
    if (std::sscanf(szLine, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %lu", &src[0], &nSrcPort,
                    &dst[0], &nDstPort, &nUid) == 5) {
      blnMatch = src[0] == peerWords[3] && dst[0] == localWords[3];
    } else if (std::sscanf(szLine,
                           " %*u: %8X%8X%8X%8X:%4X %8X%8X%8X%8X:%4X %*X %*X:%*X %*X:%*X %*X %lu",
                           &src[0], &src[1], &src[2], &src[3], &nSrcPort, &dst[0], &dst[1], &dst[2],
                           &dst[3], &nDstPort, &nUid) == 11) {
      blnMatch = std::memcmp(src, peerWords, sizeof(src)) == 0 &&
                 std::memcmp(dst, localWords, sizeof(dst)) == 0;
    }
    if (blnMatch && nSrcPort == nPeerPort && nDstPort == nLocalPort) {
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
  // The peer's socket is IPv4, or IPv6 dual-stack connected to the mapped address: the
  // kernel files it under its own family, so both are asked (IPv4 first, the common case).
  std::string strDiag = "socket diagnostics unavailable";
  std::string strDiag6;
  if (m_fd >= 0) {
    if (QueryDiag(m_fd, ++m_nSequence, endpoints, AF_INET, uid, strDiag)) return true;
    if (QueryDiag(m_fd, ++m_nSequence, endpoints, AF_INET6, uid, strDiag6)) return true;
    strDiag += "; as IPv6: " + strDiag6;
  }
  std::string strTable;
  if (LookUpPeerUidByProcTable(endpoints, "/proc/net/tcp", uid, strTable)) return true;
  std::string strTable6;
  if (LookUpPeerUidByProcTable(endpoints, "/proc/net/tcp6", uid, strTable6)) return true;
  strHow = strDiag + "; " + strTable + "; " + strTable6;
  return false;
}

bool LookUpPeerUid(const TcpEndpoints& endpoints, uid_t& uid, std::string& strHow) {
  std::string strDiag;
  if (LookUpPeerUidByDiag(endpoints, uid, strDiag)) return true;
  std::string strTable;
  if (LookUpPeerUidByProcTable(endpoints, "/proc/net/tcp", uid, strTable)) return true;
  std::string strTable6;
  if (LookUpPeerUidByProcTable(endpoints, "/proc/net/tcp6", uid, strTable6)) return true;
  strHow = strDiag + "; " + strTable + "; " + strTable6;
  return false;
}
