// The app manager's client against a small stand-in of the site's
// administration: sign-in by link with a cookie, the page's address and
// token, the installed list and the uploads in passes.
#include "engine/addons.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "base/json.h"
#include "base/fs.h"
#include "base/http.h"
#include "support/fixture_bundle.h"
#include "support/support.h"
#include "unit/engine/tiny_http.h"

namespace pg {
namespace {

using pgtest::TempDir;
using pgtest::TinyHttp;

// Thirty-two lowercase hexadecimal digits, the form the client accepts. The bad-answers test sends
// one of the same length with upper-case letters and expects a refusal.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The stand-in administration. `installed` is what the list answers;
// `needs` makes an upload refused (409) until the named package was
// uploaded; `refuse` refuses a package always.
struct FakeSite {
  // handle() holds it for the whole of a request. The tests set and read the fields without it,
  // before and after a run, not during one.
  std::mutex mu;
  std::map<std::string, std::string> installed;
  // Key: the package that is refused. Value: the id that has to appear in `uploads` first; what
  // `installed` holds does not count.
  std::map<std::string, std::string> needs;
  // The value is the HTTP status to answer; the body that goes with it is not JSON.
  std::map<std::string, int> refuse;
  std::string page;      // the administration page; empty: the normal one
  std::string listBody;  // the list's answer; empty: made from `installed`
  // Refused uploads are in here too, so a package sent in two passes appears twice.
  std::vector<std::string> uploads;  // file names in upload order
  std::vector<std::string> uploadBodies;
  int port = 0;

  // The order of the checks is the order a client has to go through: the link that hands out the
  // cookie, the cookie, the page with address and token, and only then the list or an upload.
  std::string handle(const std::string& req) {
    std::lock_guard<std::mutex> g(mu);
    std::string line = req.substr(0, req.find("\r\n"));
    if (line.find("playground_signin=") != std::string::npos)
      return TinyHttp::answer(303, "", {"Set-Cookie: admin=c00k1e; Path=/; HttpOnly",
                                        "Location: /administrator/index.php"});
    // The line break in front ties the match to the start of a header line. Without the cookie the
    // answer is still a 200, so a client cannot tell from the status alone that the sign-in
    // failed.
    bool signedIn = req.find("\r\nCookie: admin=c00k1e") != std::string::npos;
    if (!signedIn) return TinyHttp::answer(200, "<form>sign in</form>");
    if (line.find("task=api") == std::string::npos) {
      // The address is written as HTML, with &amp; between the parameters, so the client has to
      // undo the escapes before it uses it.
      std::string body = page.empty()
                             ? "<main data-api=\"http://127.0.0.1:" + std::to_string(port) +
                                   "/administrator/index.php?option=com_corvane&amp;task=api\" "
                                   "data-token=\"" + kToken + "\"></main>"
                             : page;
      return TinyHttp::answer(200, body);
    }
    // The blank after "addons" is the one before the HTTP version: `path` has to be the last
    // parameter, percent-encoded, with nothing behind it.
    if (req.find("\r\nX-CSRF-Token: " + std::string(kToken) + "\r\n") == std::string::npos ||
        req.find("\r\nAccept: application/json\r\n") == std::string::npos ||
        line.find("&path=%2Fv1%2Fmanage%2Faddons ") == std::string::npos)
      return TinyHttp::answer(403, "{\"errors\":[{\"code\":\"invalid-token\"}]}");
    if (line.starts_with("GET ")) {
      if (!listBody.empty()) return TinyHttp::answer(200, listBody);
      Json data = Json::array();
      // The map answers in id order, feedback before gallery. An upload order of gallery before
      // feedback therefore comes from the manifest, not from this list.
      for (auto& [id, v] : installed)
        data.push_back({{"type", "addons"}, {"id", id}, {"attributes", {{"version", v}}}});
      return TinyHttp::answer(200, Json{{"data", data}}.dump());
    }
    std::smatch m;
    static const std::regex fileName("filename=\"([^\"]+)\"");
    if (!std::regex_search(req, m, fileName)) return TinyHttp::answer(400, "no file");
    std::string file = m[1];
    // Cut at the last dash because ids may hold dashes themselves: "de-DE-1.0.0.zip" gives
    // "de-DE", where the first dash would give "de".
    std::string id = file.substr(0, file.rfind('-'));
    // Recorded before the refusals below, so that the tests see refused attempts as well.
    uploads.push_back(file);
    uploadBodies.push_back(req.substr(req.find("\r\n\r\n") + 4));
    if (auto r = refuse.find(id); r != refuse.end())
      return TinyHttp::answer(r->second, "not json");
    if (auto need = needs.find(id); need != needs.end()) {
      bool done = false;
      // The dash ends the id, so "feedback-" matches "feedback-1.2.0.zip" but not a package whose
      // id merely begins with the same letters.
      for (auto& u : uploads) done |= u.starts_with(need->second + "-");
      // The detail ends in a blank, which the message expected in
      // APassWithEveryUploadRefusedFailsNamingEach does not have: the client trims it.
      if (!done)
        return TinyHttp::answer(
            409, "{\"errors\":[{\"code\":\"requirement\",\"title\":\"Requirement not met\","
                 "\"detail\":\"" + id + " needs " + need->second + " \"}]}");
    }
    installed[id] = "new";
    return TinyHttp::answer(200, "{\"data\":{}}");
  }
};

class AddonsTest : public ::testing::Test {
 protected:
  // The order of the members matters: `fx` is built from `dir`, and `server` calls into `site`,
  // which therefore has to be built before it and destroyed after it.
  TempDir dir{"addons"};
  pgtest::FixtureBundle fx{dir.path()};
  FakeSite site;
  TinyHttp server{[this](const std::string& r) { return site.handle(r); }};
  std::vector<std::string> lines;
  Playground p;
  Config cfg;
  Manifest m;

  void SetUp() override {
    // The port is known only once the server exists, and the page that `site` answers has to carry
    // it.
    site.port = server.port();
    fx.make();
    cfg.ports.web = server.port();
    cfg.state = "running";
    Credentials cred;
    cred.signInKey = std::string(64, 'a');
    p = fx.playground(dir / "home", cfg, cred, "",
                      [this](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(pgtest::exists(p.credentialsPath()));
    // Replaces the credentials that fx.playground() stored, so it has to come after that call.
    pgtest::writeFile(p.credentialsPath(), pgtest::credentialsJSON(), 0600);
    pgtest::recordThisProcessAsWebServer(p);
    // Gallery stands before feedback on purpose: where gallery needs feedback, the first pass
    // meets the refusal and a second one is needed.
    m.apps = {{"gallery", "1.2.0", {"apps/gallery-1.2.0.zip"}},
              {"feedback", "1.2.0", {"apps/feedback-1.2.0.zip"}}};
    m.templates = {{"corvanedemo", "1.0.1", {"templates/corvanedemo-1.0.1.zip"}}};
    m.languages = {{"de-DE", "1.0.0", {"languages/de-DE-1.0.0.zip"}}};
    // The contents are plain text, not archives. The first test looks for them byte by byte in the
    // upload.
    for (auto* group : {&m.apps, &m.templates, &m.languages})
      for (auto& pkg : *group)
        pgtest::writeFile(fx.bundle() + "/packages/" + pkg.file.name, "zip of " + pkg.id);
  }

  Status run(std::vector<std::string>& updated) { return updateAddons(p, cfg, m, updated); }
};

TEST_F(AddonsTest, RefusedUploadsSucceedInALaterPassAndEqualVersionsAreLeftAlone) {
  // Pass one sends gallery (409, feedback is not there yet) and feedback (accepted); pass two
  // sends gallery again. corvanedemo has the manifest's version and de-DE is not installed, so
  // neither is sent.
  site.installed = {{"gallery", "1.0.0"}, {"feedback", "1.0.0"}, {"corvanedemo", "1.0.1"}};
  site.needs = {{"gallery", "feedback"}};
  std::vector<std::string> updated;
  Status s = run(updated);
  ASSERT_TRUE(s) << s.error().text();
  // In the order of success, not of the manifest: gallery was accepted only in the second pass.
  EXPECT_EQ(updated, (std::vector<std::string>{"feedback 1.2.0", "gallery 1.2.0"}));
  EXPECT_EQ(site.uploads, (std::vector<std::string>{"gallery-1.2.0.zip", "feedback-1.2.0.zip",
                                                    "gallery-1.2.0.zip"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "updated gallery to 1.2.0"), lines.end());
  // One file part named "file", with the package's bytes.
  std::string body = site.uploadBodies[1];
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; "
                      "filename=\"feedback-1.2.0.zip\"\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\r\n\r\nzip of feedback\r\n--"), std::string::npos) << body;
}

TEST_F(AddonsTest, WhatIsUploaded) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> installed;
    // Ids separated by commas. "nothere, de-DE" shows that the blank after a comma is ignored and
    // that an id matching no package does no harm.
    const char* reinstall;
    std::vector<std::string> uploads;
  };
  // Any difference in version leads to an upload, so 9.0.0 is replaced by 1.2.0. A package that is
  // not installed is not added.
  const Case cases[] = {
      {"nothing of the release installed", {{"other", "1.0.0"}}, "", {}},
      {"a newer installed version is replaced too",
       {{"feedback", "9.0.0"}},
       "",
       {"feedback-1.2.0.zip"}},
      {"the reinstall hook uploads a current one",
       {{"feedback", "1.2.0"}, {"de-DE", "1.0.0"}},
       "nothere, de-DE",
       {"de-DE-1.0.0.zip"}},
      {"templates after apps, in manifest order",
       {{"corvanedemo", "1.0.0"}, {"feedback", "1.0.0"}, {"gallery", "1.1.0"}},
       "",
       {"gallery-1.2.0.zip", "feedback-1.2.0.zip", "corvanedemo-1.0.1.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the uploads of the case before would otherwise be counted
    // again.
    site.uploads.clear();
    site.installed = c.installed;
    pgtest::ScopedEnv hook("CORVANE_PLAYGROUND_DEBUG_REINSTALL", c.reinstall);
    std::vector<std::string> updated;
    Status s = run(updated);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(site.uploads, c.uploads);
    EXPECT_EQ(updated.size(), c.uploads.size());
  }
}

TEST_F(AddonsTest, APassWithEveryUploadRefusedFailsNamingEach) {
  site.installed = {{"gallery", "1.0.0"}, {"feedback", "1.0.0"}};
  site.needs = {{"gallery", "feedback"}};
  site.refuse = {{"feedback", 500}};
  std::vector<std::string> updated;
  Status s = run(updated);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "the app manager refused: gallery (status 409 requirement Requirement not met gallery "
            "needs feedback), feedback (status 500)");
  EXPECT_TRUE(updated.empty());
}

TEST_F(AddonsTest, BadAnswersOfTheSiteAreClearErrors) {
  struct Case {
    const char* name;
    std::string page;
    std::string listBody;
    std::string message;
  };
  // The first three cases fail at the page, before the list is asked for; the last one has the
  // normal page and fails at the list.
  const Case cases[] = {
      {"a page without data-token",
       "<main data-api=\"http://127.0.0.1/administrator/index.php?a=b\"></main>", "",
       "the Corvane administration did not open after the sign-in"},
      {"a token that is not 32 hexadecimal digits",
       "<main data-api=\"http://x/?a\" data-token=\"0123456789ABCDEF0123456789abcdef\"></main>", "",
       "the Corvane administration did not open after the sign-in"},
      {"a page without data-api", std::string("<main data-token=\"") + kToken + "\"></main>", "",
       "the Corvane administration did not open after the sign-in"},
      {"a list that is not JSON", "", "<html>oops</html>",
       "the app manager did not list the installed packages (status 200): its answer is not a "
       "list of packages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.page = c.page;
    site.listBody = c.listBody;
    // An outdated package, so that a client which carried on after the bad answer would show up in
    // `uploads`.
    site.installed = {{"feedback", "1.0.0"}};
    std::vector<std::string> updated;
    Status s = run(updated);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.message);
    EXPECT_TRUE(site.uploads.empty());
  }
}

TEST_F(AddonsTest, AMissingPackageFileEndsTheUpdate) {
  site.installed = {{"feedback", "1.0.0"}};
  ASSERT_EQ(::unlink((fx.bundle() + "/packages/apps/feedback-1.2.0.zip").c_str()), 0);
  std::vector<std::string> updated;
  Status s = run(updated);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "bundle invalid: packages/apps/feedback-1.2.0.zip is missing");
  EXPECT_TRUE(site.uploads.empty());
}

TEST_F(AddonsTest, ASiteThatDoesNotAnswerTheSignIn) {
  {
    // Takes a free port and gives it up at the end of the block, so that nothing listens on it
    // when the update runs.
    TinyHttp gone([](const std::string&) { return std::string("x"); });
    cfg.ports.web = gone.port();
  }
  ASSERT_TRUE(p.saveConfig(cfg));
  std::vector<std::string> updated;
  Status s = run(updated);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("the site did not answer the sign-in")) << s.error().text();
}

TEST(AdminPage, AddressAndTokenFromThePage) {
  // The two attributes are searched differently: the first data-api wins, while the token "short"
  // is passed over for the next one that has the right form.
  auto page = parseAdminPage(
      "<p data-api=\"x\"><main data-api=\"http://h/administrator/index.php?option=com_corvane&amp;"
      "task=api&amp;x=&#34;q&#x22;\" data-token=\"short\" data-token=\"" +
      std::string(kToken) + "\">");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->api, "x");  // the first data-api, whatever it holds
  EXPECT_EQ(page->token, kToken);

  // Host and port are replaced by the loopback address and the given port, path and query are
  // kept, and the fragment is dropped.
  auto api = apiAddress(8612, "http://h:1/administrator/index.php?option=com_corvane&task=api#frag");
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_EQ(*api, "http://127.0.0.1:8612/administrator/index.php?option=com_corvane&task=api");
  EXPECT_FALSE(apiAddress(8612, "not an address"));
}

TEST(AdminPage, HtmlEscapesAreUndone) {
  // What cannot be decoded stays as it is: an unknown name (&eacute;), the zero character and an
  // &amp without its semicolon.
  EXPECT_EQ(http::unescapeHTML("a&amp;b&lt;&gt;&quot;&apos;&#39;&#x41;&#65;&eacute;&#0;&amp"),
            "a&b<>\"''AA&eacute;&#0;&amp");
  // Hexadecimal and decimal references beyond ASCII become UTF-8: 128512 is 0x1F600.
  EXPECT_EQ(http::unescapeHTML("&#x20AC;&#128512;"), "\u20AC\U0001F600");
}

}  // namespace
}  // namespace pg
