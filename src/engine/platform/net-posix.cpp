// POSIX side of the platform seam for sockets: the probes that tell whether
// a TCP port of this machine's loopback address is in use, and whether a
// server answers on a Unix socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/platform.h"

namespace pg::platform {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

bool tcpAnswers(int port, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd.get(), POLLOUT, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool tcpListenable(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // SO_REUSEADDR as Caddy uses it: a port whose last connections linger in
  // TIME_WAIT after a stop is free for Caddy, so it must be free here too.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         ::listen(fd.get(), 1) == 0;
}

Result<Fd> bindPort(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(fromErrno(errno, "bind 127.0.0.1:{}", port));
  sockaddr_in a = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EADDRINUSE) return fail(fromErrno(errno, "bind 127.0.0.1:{}", port));
  // The connections of the port's last server linger in TIME_WAIT after it
  // stopped, and a plain bind fails while they do, though the port is free
  // for Caddy (and tcpListenable says so). Bound with SO_REUSEADDR, the
  // port would not keep another such bind out unless it listens: it
  // listens then, with no backlog to speak of, and nothing accepts.
  Fd reuse(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!reuse) return fail(fromErrno(errno, "bind 127.0.0.1:{}", port));
  int one = 1;
  ::setsockopt(reuse.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(reuse.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(reuse.get(), 0) != 0)
    return fail(fromErrno(errno, "bind 127.0.0.1:{}", port));
  return reuse;
}

Status shareBoundPort(const Fd& fd, int port) {
  int one = 1;
  // A backlog that probes of other starts do not fill: a full one drops
  // their connections, and each would wait out its time-out.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::listen(fd.get(), 64) != 0)
    return fail(fromErrno(errno, "share 127.0.0.1:{}", port));
  return ok();
}

bool socketGreets(const std::string& path, std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // A listening socket takes connections into its backlog long before the
  // server accepts them; only one that accepts says something.
  pollfd p{fd.get(), POLLIN, 0};
  int k;
  do {
    k = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (k < 0 && errno == EINTR);
  if (k <= 0 || (p.revents & POLLIN) == 0) return false;
  char byte;
  return ::recv(fd.get(), &byte, 1, MSG_PEEK) == 1;
}

}  // namespace pg::platform
