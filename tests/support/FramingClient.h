#pragma once
// A raw client of the intake's framing on a loopback port, for tests that need to send
// exactly the bytes they choose (partial headers, stalls, resets) and read the service's
// "ACK"s themselves. Tests that only need messages delivered use the host client instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace testsupport {

// The 4-byte big-endian length header of a frame.
inline std::string FrameHeader(uint32_t nLength) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(nLength >> 24), static_cast<unsigned char>(nLength >> 16),
      static_cast<unsigned char>(nLength >> 8), static_cast<unsigned char>(nLength)};
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}

// A blocking client socket connected to 127.0.0.1:nPort. Receives give up after
// nReceiveSeconds, so a silent peer and a closing one can be told apart; sends after
// nSendSeconds (0: a send waits as long as the peer does not read).
// Threads: one thread uses an object at a time.
class FramingClient {
 public:
  explicit FramingClient(int nPort = 6868, int nReceiveSeconds = 10, int nSendSeconds = 10) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    const timeval tvReceive{nReceiveSeconds, 0};
    const timeval tvSend{nSendSeconds, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tvReceive, sizeof(tvReceive));
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tvSend, sizeof(tvSend));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
  }
  ~FramingClient() { Close(); }
  FramingClient(const FramingClient&) = delete;
  FramingClient& operator=(const FramingClient&) = delete;

  bool IsConnected() const { return m_fd >= 0; }
  // The socket, for tests that set options or poll it themselves; -1 when not connected.
  int Fd() const { return m_fd; }
  // The 4-byte big-endian header of nLength.
  static std::string Header(uint32_t nLength) { return FrameHeader(nLength); }

  // Sends every byte (looping over partial sends); false when the connection failed.
  bool SendBytes(const std::string& strBytes) {
    size_t nSent = 0;
    while (m_fd >= 0 && nSent < strBytes.size()) {
      const ssize_t n =
          ::send(m_fd, strBytes.data() + nSent, strBytes.size() - nSent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      nSent += static_cast<size_t>(n);
    }
    return m_fd >= 0;
  }
  // Reads exactly nBytes; fewer when the peer closed or the time-out passed.
  std::string Receive(size_t nBytes) {
    std::string str;
    while (m_fd >= 0 && str.size() < nBytes) {
      char szBuffer[256];
      const size_t nWant = std::min(sizeof(szBuffer), nBytes - str.size());
      const ssize_t n = ::recv(m_fd, szBuffer, nWant, 0);
      if (n <= 0) break;
      str.append(szBuffer, static_cast<size_t>(n));
    }
    return str;
  }
  // Reads until the peer closes (or the time-out passes).
  std::string ReceiveAll() {
    std::string str;
    while (m_fd >= 0) {
      char szBuffer[256];
      const ssize_t n = ::recv(m_fd, szBuffer, sizeof(szBuffer), 0);
      if (n <= 0) break;
      str.append(szBuffer, static_cast<size_t>(n));
    }
    return str;
  }
  // Header, "ACK", body, "ACK": true when both acknowledgements arrived.
  bool SendMessage(const std::string& strBody) {
    if (!SendBytes(Header(static_cast<uint32_t>(strBody.size())))) return false;
    if (Receive(3) != "ACK") return false;
    if (!strBody.empty() && !SendBytes(strBody)) return false;
    return Receive(3) == "ACK";
  }
  // Waits for the peer to close: true on end of file or reset, false when a byte came or
  // nothing happened within the time-out.
  bool ClosedByPeer() {
    if (m_fd < 0) return false;
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Waits (10 seconds at most) until bytes from the peer are waiting, without reading.
  bool WaitReadable() {
    if (m_fd < 0) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    return ::poll(&pfd, 1, 10000) == 1;
  }
  // Ends the sending direction (the peer then sees end of file).
  void ShutdownWrite() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
  }
  // Closes with a reset instead of an orderly close (SO_LINGER 0).
  void Reset() {
    if (m_fd < 0) return;
    linger lin{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
    Close();
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

}  // namespace testsupport
