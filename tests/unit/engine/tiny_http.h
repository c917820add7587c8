// A very small HTTP server for client tests: listens on 127.0.0.1 at a port
// the kernel picks, answers each request with what the handler returns (a
// whole raw answer, status line included), keeps every request it read, and
// closes the connection after each answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "engine/model.h"
#include "engine/proc.h"

namespace pgtest {

class TinyHttp {
 public:
  // Receives the raw request (head and body); returns the raw answer, or ""
  // to keep the connection open without answering until the server stops.
  using Handler = std::function<std::string(const std::string& request)>;

  explicit TinyHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("tiny http: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TinyHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  // A complete answer with Content-Length and Connection: close.
  static std::string answer(int status, const std::string& body,
                            const std::vector<std::string>& headers = {}) {
    std::string a = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (auto& h : headers) a += h + "\r\n";
    a += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return a + body;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = readRequest(c);
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
      }
      std::string out = handler_(req);
      if (out.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        size_t off = 0;
        while (off < out.size()) {
          ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }

  static std::string readRequest(int c) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || req.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (want == std::string::npos) {
        size_t end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t body = end + 4;
        size_t cl = lowerFind(req.substr(0, end), "\r\ncontent-length:");
        want =
            body + (cl == std::string::npos ? 0 : std::strtoul(req.c_str() + cl + 17, nullptr, 10));
      }
    }
    return req;
  }

  static size_t lowerFind(std::string s, const std::string& what) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s.find(what);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The engine sends a playground's site a request only on a connection that
// the playground's recorded web server accepted; a TinyHttp answers in the
// test's own process, so this records that process as the web server, as a
// start records its Caddy.
inline void recordThisProcessAsWebServer(const pg::Playground& p) {
  const int self = ::getpid();
  pg::Process proc{"web", self, pg::identify(self).started, pg::identify(self).exe};
  if (!pg::makeDirs(p.runDir(), 0700) ||
      !pg::writeFileAtomic(p.pidPath("web"), pg::toJson(proc).dump() + "\n", 0600))
    throw std::runtime_error("tiny http: cannot record the web server");
}

}  // namespace pgtest
