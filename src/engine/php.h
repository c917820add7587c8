// The PHP side of a playground: its runtime configuration and the site's
// configuration.php.
//
// Every PHP process of a playground (the FastCGI manager, the database probe,
// the database tool, site set-up) reads the same generated run/php.ini and
// gets the same environment (phpEnv). run/php.ini and run/php-fpm.conf are
// rewritten from the bundle's php.ini.tpl plus fixed lines at every start of
// the database and of the web service; nobody edits them in place.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

// run/php.ini; every PHP command line passes it with -c.
std::string phpIniPath(const Playground& p);
// The environment of every PHP process (childEnv with the PHP entries).
// Callers append their own entries.
std::vector<std::string> phpEnv(const Playground& p);
// Writes run/php.ini, then run/php-fpm.conf (mode 0600). Template errors are
// the bundle-invalid errors of configTemplate, returned before anything is
// written. The record matters only when it carries ports.php (FastCGI on
// TCP); the one-argument form always writes the socket variant.
[[nodiscard]] Status writePHPConfig(const Playground& p, const Config& c);
[[nodiscard]] Status writePHPConfig(const Playground& p);

// The texts behind writePHPConfig, for tests and diagnostics.
// `settings` are the template's pairs, already filled.
std::string phpIniText(const std::vector<std::pair<std::string, std::string>>& settings,
                       bool haveCertBundle);
// `value` in double quotes with a backslash before each inner double quote:
// a quoted php.ini value, and the quoted tokens of the Caddyfile, which reads
// them the same way.
std::string phpQuoted(std::string_view value);
// A php.ini value as written: bare, or double-quoted with inner quotes escaped
// when it holds "/", "\" or a blank.
std::string phpIniValue(std::string_view value);
// `listen` is socketPath(p, "php"), or 127.0.0.1:<port> for a record with
// ports.php.
std::string phpFpmConfText(const Playground& p, const Config& c);

// A value for the inside of a single-quoted PHP string: backslashes and
// single quotes escaped.
std::string phpSingleQuoted(std::string_view value);

// Rewrites one `public $name = '…';` setting of site/configuration.php; a site
// without configuration.php is left alone. The file ends read-only (0444).
[[nodiscard]] Status setJoomlaConfig(const Playground& p, std::string_view name,
                                     std::string_view value);
// The text transformation behind setJoomlaConfig.
std::string replaceJoomlaSetting(std::string_view text, std::string_view name,
                                 std::string_view value);

}  // namespace pg
