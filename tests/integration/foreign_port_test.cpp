// Another program on a playground's web port, against the real servers: one
// that joined the port while a start was under way, one that shares it with
// the running Caddy (as a server of the same account can), and one that took
// it after Caddy died. Each answers exactly as the playground's site would,
// with its identity header and ready answer (the playground's ID is no
// secret: it is in every process's command line), and records every byte it
// is sent. None of them may be taken for the site, nor be sent a request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/addons.h"
#include "base/fs.h"
#include "engine/lifecycle.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/web.h"
#include "support/integration.h"
#include "support/supervisor.h"

namespace pg {
namespace {

// A server on 127.0.0.1:port that answers every request as the site of the
// playground `id` would. `share` binds with SO_REUSEPORT, as Caddy does, so
// that it shares the port with a Caddy of this account; without it, it is
// the only listener or none.
class ForeignServer {
 public:
  ForeignServer(int port, bool share, std::string id)
      : id_(std::move(id)), listener_(port, share, 64) {
    if (listener_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~ForeignServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  bool listening() const { return listener_.ok(); }
  int accepted() const { return accepted_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++accepted_;
      answer(conn);
      ::close(conn);
    }
  }
  // Reads the request (or nothing, until the client gives up) and answers
  // as the site would.
  void answer(int conn) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;
      char buf[4096];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    int pid = 0;
    if (!got.empty()) got = "[from " + sender(conn, &pid) + "]\n" + got;
    // What this test's own processes send (the test, which calls the
    // engine itself, and the program it runs) counts. A neighbour on the
    // shared machine (another engineer's benchmark polling the port its own
    // playground had) is no request of the engine's; a sender that cannot
    // be told counts too.
    if (pid == 0 || ours(pid)) {
      std::lock_guard lock(mutex_);
      received_ += got;
    }
    if (got.empty()) return;
    std::string body = "{\"ready\":true,\"playground\":\"" + id_ + "\"}";
    std::string reply = "HTTP/1.1 200 OK\r\nX-Corvane-Playground: " + id_ +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  // This test process, or one that runs this test's program or from its
  // root (or has ended, so that nothing tells it apart).
  static bool ours(int pid) {
    if (pid == ::getpid()) return true;
    std::string cmd = pgtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    return cmd.empty() || cmd.starts_with(pgtest::programPath()) ||
           cmd.find(pgtest::rootFolder()) != std::string::npos;
  }
  // The process that holds the other end of the connection, for a failure's
  // message: "<pid> <command line>"; *pid is set when it was found.
  static std::string sender(int conn, int* pid) {
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof peer;
    if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "?";
    len = sizeof self;
    if (::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &len) != 0) return "?";
    auto end = platform::tcpServerEnd(ntohs(peer.sin_port), ntohs(self.sin_port));
    if (!end || end->inode == 0) return fmt::format("port {}", ntohs(peer.sin_port));
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (platform::holdsSocket(std::stoi(name), end->inode)) {
        *pid = std::stoi(name);
        std::string cmd = pgtest::readFile("/proc/" + name + "/cmdline");
        for (char& ch : cmd)
          if (ch == '\0') ch = ' ';
        return name + " " + cmd;
      }
    }
    return fmt::format("port {}", ntohs(peer.sin_port));
  }

  std::string id_;
  pgtest::PortHolder listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::string received_;
};

class ForeignPort : public pgtest::DemoHome {
 protected:
  std::vector<std::string> pausedAt(const std::string& pause) {
    return {"CORVANE_PLAYGROUND_HOME=" + home.path(),
            "CORVANE_PLAYGROUND_ROOT=" + pgtest::rootFolder(),
            "CORVANE_PLAYGROUND_DEBUG_PAUSE=" + pause};
  }
  // A pause in which the test must act, scaled as the harness scales every
  // wait (PG_TIME_FACTOR): a loaded machine once took longer than a fixed
  // few seconds to see a server's record, and the start had gone on.
  static std::string scaled(const char* point, int seconds) {
    double factor = 1;
    if (const char* f = std::getenv("PG_TIME_FACTOR")) factor = std::max(1.0, std::atof(f));
    return fmt::format("{}={}s", point, static_cast<int>(seconds * factor + 0.5));
  }
  int recordedPort() {
    auto c = p.Config();
    return c ? c->ports.web : 0;
  }
  // The playground runs, its site answers as itself on its recorded port.
  void expectServedByItself() {
    auto c = p.Config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, "running");
    EXPECT_TRUE(siteReady(p, *c));
    SiteAnswer front = fetch(p, *c, "/", std::chrono::seconds(10));
    EXPECT_EQ(front.status, 200);
    EXPECT_TRUE(front.ours);
  }
};

// The port is chosen before the database starts, seconds before Caddy binds
// it; another home's start choosing meanwhile found it free and took it.
TEST_F(ForeignPort, ThePortChosenStaysBoundUntilTheWebServerTakesIt) {
  const std::string log = home.path() + "/start.log";
  // The checks below must fall inside the pause after the database's spawn.
  const std::string pause = scaled("db", 8);
  pgtest::Supervisor sup({"--cli", "start", p.ID}, pausedAt(pause), log);
  ASSERT_TRUE(pgtest::waitFor([&] { return process(p, "db").has_value(); },
                              std::chrono::seconds(60)))
      << pgtest::readFile(log);
  const int port = recordedPort();
  ASSERT_GE(port, kFirstWebPort);
  // What another home's choice asks, and a server sharing ports as Caddy
  // does: neither gets the port.
  EXPECT_FALSE(portFree(port));
  ForeignServer other(port, true, p.ID);
  EXPECT_FALSE(other.listening());
  // Still in the pause (PHP-FPM, which follows the database, is not
  // spawned yet): otherwise the checks above did not test the hold.
  EXPECT_FALSE(process(p, "php").has_value()) << "the checks came after the start's pause " << pause;
  int status = sup.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pgtest::readFile(log);
  // Let go in time for Caddy: the start kept the port it chose.
  EXPECT_EQ(recordedPort(), port) << pgtest::readFile(log);
  expectServedByItself();
}

// While Caddy starts the start holds its port as a listener that Caddy binds
// beside: no other start looking then finds the port free, and no server can
// take it, but one of the same account that shares ports as Caddy does can
// join it. Such a server, answering as the site, is not taken for the site:
// the start moves to another port and sends it nothing.
TEST_F(ForeignPort, AStartDoesNotTakeAServerAnsweringAsItsSiteForItsOwn) {
  const std::string log = home.path() + "/start.log";
  pgtest::Supervisor sup({"--cli", "start", p.ID}, pausedAt(scaled("php", 4)), log);
  ASSERT_TRUE(pgtest::waitFor([&] { return process(p, "php").has_value(); },
                              std::chrono::seconds(60)))
      << pgtest::readFile(log);
  const int port = recordedPort();
  ASSERT_GE(port, kFirstWebPort);
  // The php record is written as PHP-FPM is spawned, and the start opens
  // its hold to Caddy a moment later (on a loaded machine that moment can
  // last seconds), then pauses: the port is tried until it opens, and the
  // pause gives the taker its time from there.
  std::unique_ptr<ForeignServer> taker;
  ASSERT_TRUE(pgtest::waitFor(
      [&] {
        taker = std::make_unique<ForeignServer>(port, true, p.ID);
        return taker->listening();
      },
      std::chrono::seconds(60)))
      << "port " << port << " is not open to Caddy while Caddy starts";
  ForeignServer& mimic = *taker;
  // Caddy is not spawned yet: the port is held all the same, for what
  // another home's start asks and against any other server.
  EXPECT_FALSE(process(p, "web").has_value()) << "the checks came after the start's pause";
  EXPECT_FALSE(portFree(port));
  EXPECT_FALSE(ForeignServer(port, false, p.ID).listening());
  int status = sup.wait();
  const std::string out = pgtest::readFile(log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(recordedPort(), port) << out;
  EXPECT_NE(out.find(fmt::format("web port {} was taken by another program meanwhile", port)),
            std::string::npos)
      << out;
  expectServedByItself();
  EXPECT_EQ(mimic.received(), "");
}

// A stop asked for while Caddy shares its port with another server ends the
// start; the move to another port does not swallow it.
TEST_F(ForeignPort, AStopAskedForWhileThePortIsTakenEndsTheStart) {
  const std::string log = home.path() + "/start.log";
  pgtest::Supervisor sup({"--cli", "start", p.ID}, pausedAt(scaled("php", 3) + "," + scaled("web", 30)), log);
  ASSERT_TRUE(pgtest::waitFor([&] { return process(p, "php").has_value(); },
                              std::chrono::seconds(60)))
      << pgtest::readFile(log);
  const int port = recordedPort();
  // As above: tried until the start opens the port to Caddy.
  std::unique_ptr<ForeignServer> taker;
  ASSERT_TRUE(pgtest::waitFor(
      [&] {
        taker = std::make_unique<ForeignServer>(port, true, p.ID);
        return taker->listening();
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(pgtest::waitFor([&] { return process(p, "web").has_value(); },
                              std::chrono::seconds(30)))
      << pgtest::readFile(log);
  // Caddy listens beside the other server (and the start's hold) while the
  // start is held at its pause: the port is shared.
  ASSERT_TRUE(pgtest::waitFor([&] { return platform::tcpListenersOnPort(port) >= 3; }))
      << pgtest::readFile(log);
  sup.signal(SIGTERM);
  int status = sup.wait();
  const std::string out = pgtest::readFile(log);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("interrupted by SIGTERM"), std::string::npos) << out;
  EXPECT_EQ(alive(p), 0);
  EXPECT_EQ(taker->received(), "");
}

// A server of the same account binds the running site's port beside Caddy
// (SO_REUSEPORT), as another home's Caddy does when both chose the port at
// once: the kernel hands it about half of the connections, and it is sent
// no request on any of them.
TEST_F(ForeignPort, RequestsOnAPortSharedWithAnotherServerNeverReachIt) {
  ASSERT_TRUE(Start(p, false));
  auto c = p.Config();
  ASSERT_TRUE(c);
  ForeignServer mimic(c->ports.web, true, p.ID);
  ASSERT_TRUE(mimic.listening()) << "Caddy's port could not be shared";
  int ours = 0;
  for (int i = 0; i < 24; ++i) {
    SiteAnswer a = fetch(p, *c, "/", std::chrono::seconds(10));
    if (a.status == 0) continue;
    EXPECT_TRUE(a.ours);
    ++ours;
  }
  EXPECT_GT(ours, 0);
  // The sign-in link and the request token go to Caddy alone.
  auto m = manage(p, *c);
  if (!m) {
    EXPECT_NE(m.error().text().find("not by this playground's web server"), std::string::npos)
        << m.error().text();
  }
  // With 24 connections or more, the other listener got some of them (the
  // odds of none: 2^-24).
  EXPECT_GT(mimic.accepted(), 0);
  EXPECT_EQ(mimic.received(), "");
}

// Caddy died and another server took its port, answering as the site: the
// app manager's sign-in is not sent there, the site is not ready there, and
// the next start serves on another port.
TEST_F(ForeignPort, AServerThatTookThePortOfADeadCaddyIsSentNothing) {
  ASSERT_TRUE(Start(p, false));
  auto c = p.Config();
  ASSERT_TRUE(c);
  auto web = process(p, "web");
  ASSERT_TRUE(web);
  // The other server shares the port first, so that it is never free for a
  // moment (another start on this machine could take it then), and is its
  // only listener once Caddy is gone.
  ForeignServer mimic(c->ports.web, true, p.ID);
  ASSERT_TRUE(mimic.listening());
  ASSERT_EQ(::kill(web->pid, SIGKILL), 0);
  ASSERT_TRUE(pgtest::waitFor([&] { return platform::tcpListenersOnPort(c->ports.web) == 1; }));

  auto m = manage(p, *c);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("this playground's web server does not run, so port"),
            std::string::npos)
      << m.error().text();
  EXPECT_FALSE(siteReady(p, *c));
  EXPECT_EQ(fetch(p, *c, "/", std::chrono::seconds(10)).status, 0);
  EXPECT_GT(mimic.accepted(), 0);

  ASSERT_TRUE(Start(p, false));
  EXPECT_NE(recordedPort(), c->ports.web);
  expectServedByItself();
  EXPECT_EQ(mimic.received(), "");
}

}  // namespace
}  // namespace pg
