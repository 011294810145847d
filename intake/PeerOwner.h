#pragma once
// Who owns the other end of a local TCP connection: the user id of the socket that
// connected to the service, looked up in the kernel's socket tables by the connection's
// addresses and ports. Linux only; elsewhere every lookup fails.
#include <netinet/in.h>
#include <sys/types.h>

#include <string>

// The connection as the service sees it: its own address and port, and the peer's.
struct TcpEndpoints {
  sockaddr_in local{};
  sockaddr_in peer{};
};

// Reads both ends of the accepted socket fd. False when either cannot be read or is not
// IPv4.
bool GetTcpEndpoints(int fd, TcpEndpoints& endpoints);

// The owner of the peer's socket: first through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag, matching all four of address and port), then through the
// text tables /proc/net/tcp and /proc/net/tcp6. Each source is asked for an IPv4 socket
// and for a dual-stack IPv6 one connected to the IPv4-mapped address (::ffff:a.b.c.d),
// which the kernel files as IPv6. False when neither finds the socket; strHow then says why.
// Blocking, but only on local kernel tables: a few microseconds. Any thread.
bool LookUpPeerUid(const TcpEndpoints& endpoints, uid_t& uid, std::string& strHow);

// The look-up with one socket-diagnostics socket kept open: a peer is checked without a
// descriptor of its own, so the check works while the process is at its descriptor limit.
// One thread at a time (the server's loop).
class CPeerOwnerLookup {
 public:
  CPeerOwnerLookup();
  ~CPeerOwnerLookup();
  CPeerOwnerLookup(const CPeerOwnerLookup&) = delete;
  CPeerOwnerLookup& operator=(const CPeerOwnerLookup&) = delete;
  // As LookUpPeerUid.
  bool LookUp(const TcpEndpoints& endpoints, uid_t& uid, std::string& strHow);

 private:
  int m_fd = -1;  // the diagnostics socket; -1 when it could not be opened
  unsigned m_nSequence = 0;
};

// The same two sources on their own, for tests of each path (szTablePath: the IPv4 or the
// IPv6 table; each is read in its own format).
bool LookUpPeerUidByDiag(const TcpEndpoints& endpoints, uid_t& uid, std::string& strHow);
bool LookUpPeerUidByProcTable(const TcpEndpoints& endpoints, const char* szTablePath, uid_t& uid,
                              std::string& strHow);
