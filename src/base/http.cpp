// One curl easy handle per client, so that the in-memory cookie engine keeps
// its cookies across requests. The handle is reset to a known state before
// every request (curl_easy_reset keeps cookies and connections), so that a
// POST's options never leak into the next GET.
#include "base/http.h"

// The functions are called through pointers (see CurlLib), which the
// header's type-checking macros would not let through.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/core/text.h"
#include "engine/platform/platform.h"

namespace pg::http {

namespace {

// libcurl and what it is linked to (TLS, Kerberos, LDAP, SSH, IDN: some
// forty libraries) cost a command more to load than most commands take to
// run, and most commands send no request at all. So the library is opened
// at the first request and its functions are called through this table.
struct CurlLib {
#define PG_CURL_FN(name) decltype(&::curl_##name) name = nullptr;
  PG_CURL_FN(global_init)
  PG_CURL_FN(share_cleanup)
  PG_CURL_FN(share_init)
  PG_CURL_FN(share_setopt)
  PG_CURL_FN(easy_cleanup)
  PG_CURL_FN(easy_init)
  PG_CURL_FN(easy_setopt)
  PG_CURL_FN(easy_perform)
  PG_CURL_FN(easy_strerror)
  PG_CURL_FN(easy_getinfo)
  PG_CURL_FN(slist_append)
  PG_CURL_FN(slist_free_all)
  PG_CURL_FN(mime_init)
  PG_CURL_FN(mime_addpart)
  PG_CURL_FN(mime_name)
  PG_CURL_FN(mime_filedata)
  PG_CURL_FN(mime_filename)
  PG_CURL_FN(mime_data)
  PG_CURL_FN(mime_type)
  PG_CURL_FN(mime_free)
  PG_CURL_FN(url)
  PG_CURL_FN(url_cleanup)
  PG_CURL_FN(url_set)
  PG_CURL_FN(url_strerror)
  PG_CURL_FN(url_get)
  PG_CURL_FN(free)
#undef PG_CURL_FN
  bool loaded = false;
  std::string error;
};

const CurlLib& loadCurl() {
  static CurlLib lib;
  static std::once_flag once;
  std::call_once(once, [] {
    auto handle = platform::openLibrary(platform::kCurlLibrary);
    if (!handle) {
      lib.error = handle.error().text();
      return;
    }
    platform::SymbolBinder bind(*handle);
#define PG_CURL_BIND(name) bind(lib.name, "curl_" #name);
    PG_CURL_BIND(global_init)
    PG_CURL_BIND(share_cleanup)
    PG_CURL_BIND(share_init)
    PG_CURL_BIND(share_setopt)
    PG_CURL_BIND(easy_cleanup)
    PG_CURL_BIND(easy_init)
    PG_CURL_BIND(easy_setopt)
    PG_CURL_BIND(easy_perform)
    PG_CURL_BIND(easy_strerror)
    PG_CURL_BIND(easy_getinfo)
    PG_CURL_BIND(slist_append)
    PG_CURL_BIND(slist_free_all)
    PG_CURL_BIND(mime_init)
    PG_CURL_BIND(mime_addpart)
    PG_CURL_BIND(mime_name)
    PG_CURL_BIND(mime_filedata)
    PG_CURL_BIND(mime_filename)
    PG_CURL_BIND(mime_data)
    PG_CURL_BIND(mime_type)
    PG_CURL_BIND(mime_free)
    PG_CURL_BIND(url)
    PG_CURL_BIND(url_cleanup)
    PG_CURL_BIND(url_set)
    PG_CURL_BIND(url_strerror)
    PG_CURL_BIND(url_get)
    PG_CURL_BIND(free)
#undef PG_CURL_BIND
    if (!bind.missing().empty()) {
      lib.error = fmt::format("{} has no {}", platform::kCurlLibrary, bind.missing());
      return;
    }
    lib.global_init(CURL_GLOBAL_DEFAULT);
    lib.loaded = true;
  });
  return lib;
}

// The table; callers have made sure that curlReady() holds.
const CurlLib& lib() {
  return loadCurl();
}

[[nodiscard]] Status curlReady() {
  const CurlLib& l = loadCurl();
  if (l.loaded) return ok();
  return fail(errorf("http: the HTTP library could not be loaded: {}", l.error));
}

}  // namespace

void preload() {
  // A library that does not load is reported by the first request.
  (void)loadCurl();
}

namespace {

struct Sink {
  Response* resp;
  std::size_t max;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->max > sink->resp->body.size() ? sink->max - sink->resp->body.size() : 0;
  if (len > room) {
    sink->resp->body.append(data, room);
    sink->resp->truncated = true;
    return 0;  // stop reading; reported as a write error and turned back into an answer
  }
  sink->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  // An interim answer (100 Continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    resp->headers[lowerASCII(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * n;
}

struct Progress {
  const std::function<bool()>* cancel;
  std::chrono::steady_clock::time_point next;
};

// curl calls this many times a second; the cancel test is asked at most
// every 100 ms.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pr = static_cast<Progress*>(user);
  auto now = std::chrono::steady_clock::now();
  if (now < pr->next) return 0;
  pr->next = now + std::chrono::milliseconds(100);
  return (*pr->cancel)() ? 1 : 0;
}

// Before a request goes out: the caller's check of the connection.
struct BeforeSend {
  const std::function<Status(int)>* check;
  std::optional<Error> refusal;
};

int onConnected(void* user, char*, char*, int, int localPort) {
  auto* b = static_cast<BeforeSend*>(user);
  if (auto s = (*b->check)(localPort); !s) {
    b->refusal = s.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  auto it = headers.find(lowerASCII(name));
  return it == headers.end() ? std::string() : it->second;
}

// The cookie jar lives in a share that every request's handle joins; each
// request gets a fresh handle. (Reusing one handle with curl_easy_reset
// would switch the cookie engine off, and switching it on again on every
// request makes libcurl leak an entry per request.)
struct Client::Impl {
  CURLSH* share = nullptr;
  ~Impl() {
    if (share) lib().share_cleanup(share);
  }
};

Client::Client(Options opts) : opts_(opts), impl_(std::make_unique<Impl>()) {
  // Without the library the share stays empty and every request says why.
  if (!curlReady()) return;
  impl_->share = lib().share_init();
  if (impl_->share) lib().share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

// Sets the options every request shares and runs it.
using Handle = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;

[[nodiscard]] Result<Response> perform(CURLSH* share, const Options& opts, bool& refused,
                                       std::string_view verb, const std::string& url,
                                       const Headers& headers,
                                       const std::function<void(CURL*)>& method) {
  refused = false;
  if (auto s = curlReady(); !s) return fail(s.error());
  Handle handle(share ? lib().easy_init() : nullptr, lib().easy_cleanup);
  CURL* curl = handle.get();
  if (!curl) return fail(Error::plain("http: could not make a client"));
  lib().easy_setopt(curl, CURLOPT_SHARE, share);
  Response resp;
  Sink sink{&resp, opts.maxBody};
  lib().easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, opts.followRedirects ? 1L : 0L);
  if (opts.followRedirects) {
    lib().easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    lib().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  }
  lib().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  lib().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(std::min(opts.connectTimeout, opts.timeout).count()));
  // An empty name switches the cookie engine on without reading a file.
  lib().easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  // The engine talks to local servers; an http_proxy of the user's must not
  // carry those requests elsewhere.
  lib().easy_setopt(curl, CURLOPT_NOPROXY, "*");
  lib().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  lib().easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  lib().easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  lib().easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
  Progress progress{&opts.cancel, std::chrono::steady_clock::now()};
  if (opts.cancel) {
    lib().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    lib().easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  }
  BeforeSend before{&opts.beforeSend, std::nullopt};
  if (opts.beforeSend) {
    lib().easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected);
    lib().easy_setopt(curl, CURLOPT_PREREQDATA, &before);
  }

  curl_slist* list = nullptr;
  for (auto& [k, v] : headers) list = lib().slist_append(list, (k + ": " + v).c_str());
  // curl asks for 100-continue on larger POSTs; local servers gain nothing by it.
  list = lib().slist_append(list, "Expect:");
  lib().easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  method(curl);
  CURLcode rc = lib().easy_perform(curl);
  lib().slist_free_all(list);
  if (rc == CURLE_WRITE_ERROR && resp.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // The query is left out: a sign-in link carries its ticket and signature
    // there, and failures end up on screen and in the diagnostics.
    std::string_view where(url);
    where = where.substr(0, where.find('?'));
    if (before.refusal) {
      refused = true;
      return fail(before.refusal->wrapf("{} {}: not sent", verb, where));
    }
    return fail(errorf("{} {}: {}", verb, where, lib().easy_strerror(rc)));
  }
  lib().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace

Result<Response> Client::get(const std::string& url, const Headers& headers) {
  return perform(impl_->share, opts_, refused_, "GET", url, headers,
                 [](CURL* c) { lib().easy_setopt(c, CURLOPT_HTTPGET, 1L); });
}

Result<Response> Client::post(const std::string& url, std::string_view body,
                              std::string_view contentType, const Headers& headers) {
  Headers h = headers;
  h.emplace_back("Content-Type", std::string(contentType));
  std::string data(body);
  return perform(impl_->share, opts_, refused_, "POST", url, h, [&data](CURL* c) {
    lib().easy_setopt(c, CURLOPT_POST, 1L);
    lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    lib().easy_setopt(c, CURLOPT_COPYPOSTFIELDS, data.c_str());
  });
}

Result<Response> Client::postForm(const std::string& url, const std::vector<FormPart>& parts,
                                  const Headers& headers) {
  // Files are read by curl while sending; check them first so that a missing
  // file is a clear failure rather than a transport error.
  for (auto& part : parts) {
    if (!part.filePath.empty()) {
      auto f = platform::openForReading(part.filePath);
      if (!f) return fail(fromErrno(f.error().sysErrno(), "open {}", part.filePath));
    }
  }
  curl_mime* mime = nullptr;
  auto result = perform(impl_->share, opts_, refused_, "POST", url, headers, [&](CURL* c) {
    mime = lib().mime_init(c);
    for (auto& part : parts) {
      curl_mimepart* mp = lib().mime_addpart(mime);
      lib().mime_name(mp, part.name.c_str());
      if (!part.filePath.empty()) {
        lib().mime_filedata(mp, part.filePath.c_str());
        if (!part.fileName.empty()) lib().mime_filename(mp, part.fileName.c_str());
      } else {
        lib().mime_data(mp, part.value.data(), part.value.size());
      }
      if (!part.contentType.empty()) lib().mime_type(mp, part.contentType.c_str());
    }
    lib().easy_setopt(c, CURLOPT_MIMEPOST, mime);
  });
  lib().mime_free(mime);
  return result;
}

std::vector<std::string> Client::cookies() const {
  std::vector<std::string> out;
  if (!impl_ || !impl_->share) return out;
  Handle handle(lib().easy_init(), lib().easy_cleanup);
  if (!handle) return out;
  lib().easy_setopt(handle.get(), CURLOPT_SHARE, impl_->share);
  curl_slist* list = nullptr;
  if (lib().easy_getinfo(handle.get(), CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (curl_slist* it = list; it; it = it->next) out.emplace_back(it->data);
  }
  lib().slist_free_all(list);
  return out;
}

Result<std::string> queryOf(std::string_view url) {
  if (auto s = curlReady(); !s) return fail(s.error());
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> u(lib().url(), lib().url_cleanup);
  if (!u) return fail(Error::plain("url: out of memory"));
  std::string text(url);
  if (CURLUcode rc = lib().url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(errorf("parse address {}: {}", quote(text), lib().url_strerror(rc)));
  char* query = nullptr;
  CURLUcode rc = lib().url_get(u.get(), CURLUPART_QUERY, &query, 0);
  if (rc == CURLUE_NO_QUERY) return std::string();
  if (rc != CURLUE_OK)
    return fail(errorf("parse address {}: {}", quote(text), lib().url_strerror(rc)));
  std::string out(query);
  lib().free(query);
  return out;
}

namespace {
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::string unescapeHTML(std::string_view s) {
  static const std::pair<std::string_view, char> named[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t semi = s[i] == '&' ? s.find(';', i + 1) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool done = false;
    for (auto [name, c] : named) {
      if (ref == name) {
        out += c;
        done = true;
        break;
      }
    }
    if (!done && ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      bool good = !digits.empty();
      for (char d : digits) {
        int v = std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(d))
                    ? std::tolower(static_cast<unsigned char>(d)) - 'a' + 10
                    : -1;
        if (v < 0 || cp > 0x10FFFF) {
          good = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (good && cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        appendUTF8(out, cp);
        done = true;
      }
    }
    if (!done) {
      out += s[i++];
      continue;
    }
    i = semi + 1;
  }
  return out;
}

std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace pg::http
