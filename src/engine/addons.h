// The site's app manager, reached the way a browser reaches it.
//
// The apps, templates and languages of the extension are installed by the
// site itself, never written into it by the supervisor. So the supervisor
// signs in with a one-time link (keeping the session's cookies), picks the
// API address (data-api) and the request token (data-token) from the
// administration page, lists what is installed and uploads the bundle's
// package of every installed one whose version differs. An upload the app
// manager refuses (one that needs another package updated first) is tried
// again in the next pass, as long as each pass gets at least one through.
//
// One request at a time, 600 s each: installing a package may take long.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle.h"
#include "engine/errors.h"
#include "base/http.h"
#include "base/json_fwd.h"
#include "engine/model.h"

namespace pg {

// A signed-in connection to the app manager.
class Manage {
 public:
  Manage();
  // The API address: "http://127.0.0.1:<web port>/administrator/index.php?"
  // and the query of the page's data-api address.
  const std::string& api() const { return api_; }
  const std::string& token() const { return token_; }

  // One request to <api>&path=<escaped path>, with the request token.
  // `body` and `answer` may be null, `contentType` empty. The answer body
  // (at most 8 MiB) is parsed into `answer` when given; text that is not
  // JSON leaves it as it was. Returns the HTTP status; a transport failure
  // is an error.
  [[nodiscard]] Result<long> call(std::string_view method, std::string_view path,
                                  const std::string* body, std::string_view contentType,
                                  Json* answer);

 private:
  friend Result<Manage> manage(const Playground& p, const Config& c);
  http::Client client_;
  std::string api_;
  std::string token_;
};

// Signs in to the playground's running site and opens the connection.
[[nodiscard]] Result<Manage> manage(const Playground& p, const Config& c);

// Updates the site's installed apps, templates and languages to the
// manifest's versions. `updated` receives "<id> <version>" for each package
// as it succeeds, so that after a failure it holds what was done before it.
[[nodiscard]] Status updateAddons(Playground& p, const Config& c, const Manifest& m,
                                  std::vector<std::string>& updated);

// What the sign-in page carries, for manage and its tests: the data-api
// value (HTML escapes undone) and the data-token value. Fails with "the
// Corvane administration did not open after the sign-in" when either is
// missing.
struct AdminPage {
  std::string api;
  std::string token;
};
[[nodiscard]] Result<AdminPage> parseAdminPage(std::string_view html);
// The API address for a web port and the page's data-api address.
[[nodiscard]] Result<std::string> apiAddress(int webPort, std::string_view dataApi);

}  // namespace pg
