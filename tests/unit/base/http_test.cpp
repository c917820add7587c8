/*
 * Runs the HTTP client against small local servers and checks both sides of each exchange. A
 * handler given to the server turns the request text into the raw answer, while the server keeps
 * the requests it received, so a test can compare what the client returned with what it really
 * sent. A result is false only when no complete exchange took place; HTTP statuses such as 404 or
 * 303 arrive inside a true result. The cookie test relies on the order of its requests, because
 * one client's jar links them.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include "support/support.h"
#include "unit/engine/tiny_http.h"

namespace {

using pgtest::TinyHttp;

TEST(Http, GetReportsStatusHeadersAndBodyAndSendsHeaders) {
  TinyHttp server([](const std::string&) {
    return TinyHttp::answer(404, "nothing here", {"X-Thing: one", "x-thing: two"});
  });
  pg::http::Client client;
  auto r = client.get(server.url("/a?b=c"), {{"Accept", "application/json"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);  // an HTTP error status is an answer, not a failure
  EXPECT_EQ(r->body, "nothing here");
  // The answer holds this header twice in different case. Lookup ignores case and the later value
  // wins, so "two" hides "one".
  EXPECT_EQ(r->header("X-THING"), "two");
  EXPECT_FALSE(r->truncated);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET /a?b=c HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
}

TEST(Http, RedirectIsTheAnswerItself) {
  TinyHttp server([](const std::string& req) {
    // A client that followed the redirect would end here with status 200 and a second recorded
    // request; the checks for 303 and one request rule out both.
    if (req.starts_with("GET /elsewhere")) return TinyHttp::answer(200, "followed");
    return TinyHttp::answer(303, "", {"Location: /elsewhere"});
  });
  pg::http::Client client;
  auto r = client.get(server.url("/start"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Http, BodyBeyondTheCapIsCutAndMarked) {
  TinyHttp server([](const std::string&) { return TinyHttp::answer(200, std::string(5000, 'x')); });
  pg::http::Options opts;
  opts.maxBody = 1000;
  pg::http::Client client(opts);
  auto r = client.get(server.url());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
  // Going over the cap is no error: of 5000 bytes the first 1000 are kept, and this flag is the
  // caller's only sign that the rest is missing.
  EXPECT_TRUE(r->truncated);
}

TEST(Http, TransportFailuresAreErrors) {
  int port;
  {
    TinyHttp gone([](const std::string&) { return std::string("x"); });
    // The port is read while the server lives; the end of the scope then destroys the server, so
    // the request below meets a port where nothing listens.
    port = gone.port();
  }
  pg::http::Client client;
  auto refused = client.get("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_FALSE(refused);

  // A server that never answers: the time-out ends the request.
  TinyHttp silent([](const std::string&) { return std::string(); });
  pg::http::Options opts;
  opts.timeout = std::chrono::milliseconds(300);
  pg::http::Client quick(opts);
  auto timedOut = quick.get(silent.url());
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().text().find(silent.url()), std::string::npos);

  // A failure names the address but not its query, which may carry a
  // sign-in ticket and its signature.
  auto link = quick.get(silent.url() + "administrator/index.php?playground_signin=t1c&sig=5ig");
  ASSERT_FALSE(link);
  // The colon directly after index.php shows that the address stops where the query began.
  EXPECT_NE(link.error().text().find(silent.url() + "administrator/index.php:"), std::string::npos)
      << link.error().text();
  EXPECT_EQ(link.error().text().find("t1c"), std::string::npos);
  EXPECT_EQ(link.error().text().find("5ig"), std::string::npos);
}

TEST(Http, CancelGivesUpAWaitingRequest) {
  TinyHttp silent([](const std::string&) { return std::string(); });
  pg::http::Options opts;
  opts.timeout = std::chrono::minutes(5);  // a broken cancel shows as a hanging test
  int asked = 0;
  // False on the first call and true from the second, so the client has to keep asking while it
  // waits; a single check before sending would not pass.
  opts.cancel = [&] { return ++asked >= 2; };
  pg::http::Client client(opts);
  EXPECT_FALSE(client.get(silent.url()));
  EXPECT_GE(asked, 2);
}

TEST(Http, CookieJarCarriesCookiesToLaterRequests) {
  TinyHttp server([](const std::string& req) {
    if (req.starts_with("POST /login")) {
      return TinyHttp::answer(303, "",
                              {"Set-Cookie: sess=abc123; Path=/; HttpOnly", "Location: /admin"});
    }
    return TinyHttp::answer(200, "ok");
  });
  pg::http::Client client;
  ASSERT_TRUE(client.post(server.url("/login"), "u=1", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(client.get(server.url("/admin")));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find("\r\n\r\nu=1"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  // The line breaks on both sides prove that only the name and value go back, without Path or
  // HttpOnly.
  EXPECT_NE(reqs[1].find("\r\nCookie: sess=abc123\r\n"), std::string::npos) << reqs[1];
  EXPECT_EQ(client.cookies().size(), 1u);

  // A new client starts with an empty jar.
  pg::http::Client other;
  ASSERT_TRUE(other.get(server.url("/admin")));
  EXPECT_EQ(server.requests().back().find("Cookie:"), std::string::npos);
}

TEST(Http, MultipartFormCarriesFieldsAndFiles) {
  pgtest::TempDir dir("http");
  std::string pkg = dir / "pkg_thing.zip";
  // The explicit length keeps the zero byte and what follows: 4 + 6 + 1 + 4 = 15. The literal is
  // split because the b of "binary" would otherwise be read as another digit of the hex escape.
  pgtest::writeFile(pkg, std::string("PK\x03\x04"
                                     "binary\0data",
                                     15));
  TinyHttp server([](const std::string&) { return TinyHttp::answer(201, "{}"); });
  pg::http::Client client;
  auto r = client.postForm(server.url("/upload"),
                           {{.name = "kind", .value = "app"},
                            {.name = "file", .filePath = pkg, .contentType = "application/zip"}},
                           {{"X-CSRF-Token", "t0k"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  std::string req = server.requests().at(0);
  EXPECT_NE(req.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(req.find("X-CSRF-Token: t0k"), std::string::npos);
  EXPECT_NE(req.find("Content-Disposition: form-data; name=\"kind\"\r\n\r\napp\r\n"),
            std::string::npos);
  // Only the last part of the path is sent as the file name, not the local folder.
  EXPECT_NE(req.find("name=\"file\"; filename=\"pkg_thing.zip\"\r\nContent-Type: application/zip"),
            std::string::npos);
  EXPECT_NE(req.find(std::string("PK\x03\x04"
                                 "binary\0data",
                                 15)),
            std::string::npos);

  // The file does not exist, so the form fails before anything is sent and the server still counts
  // one request.
  auto missing = client.postForm(server.url("/upload"), {{.name = "file", .filePath = dir / "no"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Http, EscapeKeepsOnlyUnreservedCharacters) {
  // Slashes are escaped too, so this suits a single path segment or query value, not a whole path.
  EXPECT_EQ(pg::http::escape("/v1/manage/addons"), "%2Fv1%2Fmanage%2Faddons");
  EXPECT_EQ(pg::http::escape("a b&c=d~e.f_g-h"), "a%20b%26c%3Dd~e.f_g-h");
}

}  // namespace
