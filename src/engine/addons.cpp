// The app manager's client; see addons.h.
#include "engine/addons.h"

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/json.h"
#include "engine/disk.h"
#include "engine/env.h"
#include "base/fs.h"
#include "engine/lifecycle.h"
#include "base/core/text.h"
#include "engine/web.h"

namespace pg {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(600);
constexpr std::size_t kSignInPageMax = 4 << 20;
constexpr std::size_t kAnswerMax = 8 << 20;
constexpr std::string_view kAddonsPath = "/v1/manage/addons";
constexpr std::string_view kNotOpened = "the Corvane administration did not open after the sign-in";
// The installed version given to packages named in the reinstall hook, so
// that they differ from every real version.
constexpr std::string_view kProofVersion = "0.0.0-proof";
constexpr std::string_view kBoundaryAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A server of this account can share the site's port with Caddy, and the
// kernel hands each new connection to one of the listeners: a request
// refused before it was sent, its connection not being Caddy's, goes again on
// a new one (every request makes its own) a few times.
constexpr int kRefusedTries = 10;
constexpr auto kRefusedPause = std::chrono::milliseconds(200);

template <class Send>
auto sendUnlessRefused(const http::Client& client, Send send) {
  auto r = send();
  for (int i = 1; i < kRefusedTries && !r && client.refused(); ++i) {
    std::this_thread::sleep_for(kRefusedPause);
    r = send();
  }
  return r;
}

struct Job {
  std::string id;
  std::string version;
  std::string path;
  std::string refusal;
};

// A multipart/form-data body with one file part named "file"; returns the
// body and sets `contentType`.
[[nodiscard]] Result<std::string> fileForm(const std::string& path, std::string& contentType) {
  std::string name = baseName(path);
  if (name.find_first_of("\"\\\r\n") != std::string::npos)
    return fail(errorf("the package file name {} cannot be sent", quote(name)));
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error());
  std::string boundary = "corvane-" + random(32, kBoundaryAlphabet);
  contentType = "multipart/form-data; boundary=" + boundary;
  std::string body;
  body.reserve(bytes->size() + 256);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += *bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// "status %d" and, when the answer lists errors, the first one's code,
// title and detail.
std::string refusalText(long status, const Json& answer) {
  std::string text = fmt::format("status {}", status);
  if (!answer.is_object() || !answer.contains("errors") || !answer["errors"].is_array() ||
      answer["errors"].empty() || !answer["errors"][0].is_object())
    return text;
  const Json& e = answer["errors"][0];
  std::string parts;
  for (const char* key : {"code", "title", "detail"}) {
    if (!e.contains(key) || !e[key].is_string()) continue;
    if (!parts.empty()) parts += ' ';
    parts += e[key].get<std::string>();
  }
  parts = trim(parts);
  return parts.empty() ? text : text + " " + parts;
}

}  // namespace

Result<AdminPage> parseAdminPage(std::string_view html) {
  static const RE2 api(R"re(data-api="([^"]*)")re");
  static const RE2 token(R"re(data-token="([0-9a-f]{32})")re");
  std::string apiValue, tokenValue;
  if (!RE2::PartialMatch(html, api, &apiValue) || !RE2::PartialMatch(html, token, &tokenValue))
    return fail(Error::plain(std::string(kNotOpened)));
  return AdminPage{http::unescapeHTML(apiValue), tokenValue};
}

Result<std::string> apiAddress(int webPort, std::string_view dataApi) {
  auto query = http::queryOf(dataApi);
  if (!query) return fail(query.error());
  return fmt::format("http://127.0.0.1:{}/administrator/index.php?{}", webPort, *query);
}

Manage::Manage() {
  http::Options o;
  o.timeout = kRequestTimeout;
  o.maxBody = kAnswerMax;
  client_ = http::Client(o);
}

Result<Manage> manage(const Playground& p, const Config& c) {
  auto link = SignInLink(p);
  if (!link) return fail(link.error());
  // The sign-in link and the request token are secrets: they go to this
  // playground's own Caddy or nowhere.
  auto own = ownSiteCheck(p, c);
  if (!own) return fail(own.error());
  Manage m;
  m.client_.setBeforeSend(std::move(*own));
  m.client_.setFollowRedirects(true);
  m.client_.setMaxBody(kSignInPageMax);
  debugPause("sign-in");
  auto page = sendUnlessRefused(m.client_, [&] { return m.client_.get(*link); });
  m.client_.setFollowRedirects(false);
  m.client_.setMaxBody(kAnswerMax);
  if (!page) return fail(page.error().wrapf("the site did not answer the sign-in"));
  auto found = parseAdminPage(page->body);
  if (!found) return fail(found.error());
  auto api = apiAddress(c.ports.web, found->api);
  if (!api) return fail(api.error());
  m.api_ = *api;
  m.token_ = found->token;
  return m;
}

Result<long> Manage::call(std::string_view method, std::string_view path, const std::string* body,
                          std::string_view contentType, Json* answer) {
  std::string url = api_ + "&path=" + http::escape(path);
  http::Headers headers = {{"X-CSRF-Token", token_}, {"Accept", "application/json"}};
  Result<http::Response> r;
  if (method == "GET" && body == nullptr) {
    if (!contentType.empty()) headers.emplace_back("Content-Type", std::string(contentType));
    r = sendUnlessRefused(client_, [&] { return client_.get(url, headers); });
  } else if (method == "POST") {
    r = sendUnlessRefused(client_, [&] {
      return client_.post(url, body ? std::string_view(*body) : std::string_view(), contentType,
                          headers);
    });
  } else {
    return fail(errorf("the app manager client cannot send {} {}", method, path));
  }
  if (!r) return fail(r.error());
  if (answer) {
    if (auto j = parseJSON(r->body, "the app manager's answer")) *answer = std::move(*j);
  }
  return r->status;
}

namespace {

// The versions of the installed packages by identifier, from the app
// manager's list; an entry without a version has an empty one.
std::map<std::string, std::string> installedVersions(const Json& data) {
  std::map<std::string, std::string> installed;
  for (const Json& e : data) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
    std::string version;
    if (e.contains("attributes") && e["attributes"].is_object() &&
        e["attributes"].contains("version") && e["attributes"]["version"].is_string())
      version = e["attributes"]["version"].get<std::string>();
    installed[e["id"].get<std::string>()] = version;
  }
  return installed;
}

// Lets a test upload a package whose version is current: the packages
// CORVANE_PLAYGROUND_DEBUG_REINSTALL names count as outdated.
void pretendOutdated(std::map<std::string, std::string>& installed) {
  std::string reinstall = getenvStr("CORVANE_PLAYGROUND_DEBUG_REINSTALL");
  for (size_t at = 0; at <= reinstall.size();) {
    size_t comma = reinstall.find(',', at);
    if (comma == std::string::npos) comma = reinstall.size();
    std::string id = trim(std::string_view(reinstall).substr(at, comma - at));
    if (auto it = installed.find(id); it != installed.end()) it->second = kProofVersion;
    at = comma + 1;
  }
}

}  // namespace

Status updateAddons(Playground& p, const Config& c, const Manifest& m,
                    std::vector<std::string>& updated) {
  auto conn = manage(p, c);
  if (!conn) return fail(conn.error());

  Json list;
  auto listed = conn->call("GET", kAddonsPath, nullptr, "", &list);
  if (!listed || *listed != 200)
    return fail(errorf("the app manager did not list the installed packages (status {})",
                       listed ? *listed : 0));
  // Without a list nothing is known to be installed: taking that for "none"
  // would report an update that left every package as it was.
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array())
    return fail(
        errorf("the app manager did not list the installed packages (status {}): its "
               "answer is not a list of packages",
               *listed));
  std::map<std::string, std::string> installed = installedVersions(list["data"]);
  pretendOutdated(installed);

  std::vector<Job> jobs;
  const std::pair<const char*, const std::vector<Package>*> groups[] = {
      {"apps", &m.apps}, {"templates", &m.templates}, {"languages", &m.languages}};
  for (auto [group, packages] : groups) {
    for (const Package& pkg : *packages) {
      auto it = installed.find(pkg.id);
      if (it == installed.end() || it->second == pkg.version) continue;
      auto path = packagePath(p.env, group, pkg.file.name);
      if (!path) return fail(path.error());
      jobs.push_back({pkg.id, pkg.version, *path, ""});
    }
  }

  while (!jobs.empty()) {
    std::vector<Job> refused;
    for (Job& job : jobs) {
      std::string type;
      auto body = fileForm(job.path, type);
      if (!body) return fail(body.error());
      Json answer;
      auto status = conn->call("POST", kAddonsPath, &*body, type, &answer);
      if (!status) return fail(status.error());
      if (*status >= 200 && *status <= 299) {
        updated.push_back(job.id + " " + job.version);
        p.say("updated {} to {}", job.id, job.version);
        continue;
      }
      job.refusal = refusalText(*status, answer);
      refused.push_back(job);
    }
    if (refused.size() == jobs.size()) {
      std::string text;
      for (const Job& job : refused) {
        if (!text.empty()) text += ", ";
        text += job.id + " (" + job.refusal + ")";
      }
      return fail(errorf("the app manager refused: {}", text));
    }
    jobs = std::move(refused);
  }
  return ok();
}

}  // namespace pg
