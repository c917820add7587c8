// A small HTTP client over libcurl.
//
// What the engine asks of HTTP is narrow: GET and POST against the local
// site with a time-out, not following redirects unless asked to (a redirect
// is normally an answer in its own right), a cookie jar that lives as long as the client (a sign-in
// followed by API calls), multipart form bodies with files, and a cap on how
// much of a body is kept. This layer knows nothing of playgrounds. A
// transport failure (no connection, time-out) is an Error; any HTTP status,
// 4xx and 5xx included, is an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/error.h"

namespace pg::http {

struct Response {
  long status = 0;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  bool truncated = false;  // the body was longer than maxBody

  // The header's value, or "" (name compared without letter case).
  std::string header(std::string_view name) const;
};

// One part of a multipart/form-data body: a plain field (value) or a file
// (filePath, sent under fileName, or the path's last element when empty).
struct FormPart {
  std::string name;
  std::string value;
  std::string filePath;
  std::string fileName;
  std::string contentType;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  std::chrono::milliseconds connectTimeout{10000};
  std::size_t maxBody = 1 << 20;
  // Follow up to 10 redirects (http only), keeping the jar's cookies.
  bool followRedirects = false;
  // Asked now and then while a request waits; true gives up the request
  // (a transport failure). Lets a caller stop waiting on a server that is
  // known to be the wrong one without shortening the time-out.
  std::function<bool()> cancel;
  // Asked once a connection is made, before anything is sent on it, with the
  // connection's own (local) port; a failure gives the request up unsent
  // (a transport failure carrying its text, Client::refused() true). Lets a
  // caller make sure which server is at the other end before a secret goes
  // there.
  std::function<Status(int localPort)> beforeSend;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void setTimeout(std::chrono::milliseconds t) { opts_.timeout = t; }
  void setMaxBody(std::size_t n) { opts_.maxBody = n; }
  void setFollowRedirects(bool on) { opts_.followRedirects = on; }
  void setBeforeSend(std::function<Status(int localPort)> check) {
    opts_.beforeSend = std::move(check);
  }
  // Whether the last request was given up by Options::beforeSend.
  bool refused() const { return refused_; }

  [[nodiscard]] Result<Response> get(const std::string& url, const Headers& headers = {});
  [[nodiscard]] Result<Response> post(const std::string& url, std::string_view body,
                                      std::string_view contentType, const Headers& headers = {});
  [[nodiscard]] Result<Response> postForm(const std::string& url,
                                          const std::vector<FormPart>& parts,
                                          const Headers& headers = {});

  // The cookies the jar holds, in Netscape cookie-file lines.
  std::vector<std::string> cookies() const;

 private:
  struct Impl;
  Options opts_;
  std::unique_ptr<Impl> impl_;
  bool refused_ = false;
};

// Opens the HTTP library now (it is opened at the first request otherwise),
// so that a caller can have it loaded on another thread while it waits for
// something else. A failure shows again at the first request.
void preload();

// Percent-escapes text for a URL query value.
std::string escape(std::string_view s);
// The query part (after "?", without the "#" part) of an absolute URL; a
// text that does not parse as one is an error.
[[nodiscard]] Result<std::string> queryOf(std::string_view url);
// Undoes HTML character references: the named ones of markup (amp, lt, gt,
// quot, apos) and numeric ones; anything else stays as it is.
std::string unescapeHTML(std::string_view s);

}  // namespace pg::http
