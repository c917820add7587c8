// The count of TCP listeners on a port, with real sockets: several servers
// can share one port through SO_REUSEPORT, over IPv4 and IPv6, and only
// listening sockets count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/platform/platform.h"

namespace pg::platform {
namespace {

// A TCP socket on the loopback of the family, bound with SO_REUSEPORT to the
// port (0: any free one); listening when asked. -1 when the family has no
// loopback here.
int boundSocket(int family, int port, bool listening) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  int r;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0 || (listening && ::listen(s, 4) != 0)) {
    ::close(s);
    return -1;
  }
  return s;
}

int portOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(TcpListeners, CountsEveryListenerSharingThePortAndNothingElse) {
  int first = boundSocket(AF_INET, 0, true);
  ASSERT_GE(first, 0);
  const int port = portOf(first);
  EXPECT_EQ(tcpListenersOnPort(port), 1);

  int second = boundSocket(AF_INET, port, true);
  ASSERT_GE(second, 0);
  EXPECT_EQ(tcpListenersOnPort(port), 2);

  // Bound but not listening: not a listener.
  int idle = boundSocket(AF_INET, port, false);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(tcpListenersOnPort(port), 2);

  // An IPv6 listener on the same number counts too, where there is IPv6.
  int six = boundSocket(AF_INET6, port, true);
  EXPECT_EQ(tcpListenersOnPort(port), six >= 0 ? 3 : 2);

  for (int s : {first, second, idle, six}) {
    if (s >= 0) ::close(s);
  }
  EXPECT_EQ(tcpListenersOnPort(port), 0);
}

}  // namespace
}  // namespace pg::platform
