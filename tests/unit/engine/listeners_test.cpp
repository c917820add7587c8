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
// loopback here. `asCaddy` adds SO_REUSEADDR, as Caddy (any Go server) sets.
int boundSocket(int family, int port, bool listening, bool asCaddy = false) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (asCaddy) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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

// A free port of the loopback, found through a listener that bound as Caddy
// (as any Go server) does, with SO_REUSEADDR, and has closed; with
// `timeWait` one of its connections lingers in TIME_WAIT on the port, which
// a plain bind refuses although the port is free. 0 when that failed.
int freePortAfterAServer(bool timeWait) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return 0;
  }
  const int port = ntohs(a.sin_port);
  if (timeWait) {
    // The server side closes first, so the TIME_WAIT is on its port.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = ::accept(l, nullptr, nullptr);
    EXPECT_GE(s, 0);
    if (s >= 0) ::close(s);
    char b;
    EXPECT_EQ(::read(c, &b, 1), 0);
    ::close(c);
  }
  ::close(l);
  return port;
}

// A port held by bindPort keeps every other bind out: a plain one, the
// probe's (SO_REUSEADDR, then listen) and a sharing server's (SO_REUSEPORT),
// on a fresh port and on one where the last server's connections linger in
// TIME_WAIT, which a plain bind refuses although the port is free.
TEST(BindPort, HoldsAFreshPortAndOneInTimeWait) {
  for (bool timeWait : {false, true}) {
    const int port = freePortAfterAServer(timeWait);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(tcpListenable(port)) << port;
    auto held = bindPort(port);
    ASSERT_TRUE(held) << (timeWait ? "after TIME_WAIT: " : "fresh: ") << held.error().text();
    EXPECT_FALSE(tcpListenable(port)) << timeWait;
    EXPECT_FALSE(bindPort(port)) << timeWait;
    int sharer = boundSocket(AF_INET, port, true);
    EXPECT_LT(sharer, 0) << timeWait;
    if (sharer >= 0) ::close(sharer);
  }
}

// Shared for Caddy's start, the same hold lets a server that binds with
// SO_REUSEPORT (Caddy) listen beside it, and still keeps every other bind
// out and answers a probe's connection, so the port is never free for a
// moment; once the hold closes, the sharing server is the port's only
// listener.
TEST(BindPort, ASharedHoldLetsOnlyASharingServerBeside) {
  for (bool timeWait : {false, true}) {
    const int port = freePortAfterAServer(timeWait);
    ASSERT_NE(port, 0);
    auto held = bindPort(port);
    ASSERT_TRUE(held) << held.error().text();
    auto shared = shareBoundPort(*held, port);
    ASSERT_TRUE(shared) << shared.error().text();
    EXPECT_TRUE(tcpAnswers(port, std::chrono::milliseconds(300))) << timeWait;
    EXPECT_FALSE(tcpListenable(port)) << timeWait;
    EXPECT_FALSE(bindPort(port)) << timeWait;
    EXPECT_EQ(tcpListenersOnPort(port), 1) << timeWait;
    int sharer = boundSocket(AF_INET, port, true, true);
    ASSERT_GE(sharer, 0) << timeWait;
    EXPECT_EQ(tcpListenersOnPort(port), 2) << timeWait;
    held->reset();
    EXPECT_EQ(tcpListenersOnPort(port), 1) << timeWait;
    EXPECT_TRUE(tcpAnswers(port, std::chrono::milliseconds(300))) << timeWait;
    ::close(sharer);
  }
}

}  // namespace
}  // namespace pg::platform
