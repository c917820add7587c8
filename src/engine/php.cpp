// The PHP side of a playground: its runtime configuration and the site's
// configuration.php; see php.h.
#include "engine/php.h"

#include <re2/re2.h>

#include <cerrno>

#include "engine/bundle.h"
#include "base/fs.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

namespace {
constexpr const char* kCertBundle = "/etc/ssl/cert.pem";
}  // namespace

std::string phpIniPath(const Playground& p) {
  return p.runDir() + "/php.ini";
}

std::vector<std::string> phpEnv(const Playground& p) {
  std::string tmp = p.tmpDir();
  return childEnv({
      serverHome(tmp),
      "PHP_INI_SCAN_DIR=",
      "TMPDIR=" + tmp,
      "TMP=" + tmp,
      "TEMP=" + tmp,
      "CORVANE_DATA_DIR=" + p.privateDir(),
      "CORVANE_PLAYGROUND=" + p.ID,
      "CORVANE_DISTRIBUTION=" + Platform(),
  });
}

std::string phpQuoted(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string phpIniValue(std::string_view value) {
  if (value.find_first_of("/\\ ") == std::string_view::npos) return std::string(value);
  return phpQuoted(value);
}

std::string phpIniText(const std::vector<std::pair<std::string, std::string>>& settings,
                       bool haveCertBundle) {
  std::vector<std::string> lines;
  lines.emplace_back(
      "; Written by the Corvane Playground supervisor at every start. Do not edit: changes are "
      "lost.");
  for (auto& [k, v] : settings) lines.push_back(k + " = " + phpIniValue(v));
  lines.emplace_back("; Beyond the contract:");
  lines.emplace_back("opcache.enable_cli = 0");
  lines.emplace_back("opcache.max_accelerated_files = 20000");
  lines.emplace_back(
      "; no JIT of any kind, so the signed macOS app needs no JIT entitlement "
      "(docs/runtime-proof.md, signing)");
  lines.emplace_back("opcache.jit = disable");
  lines.emplace_back("pcre.jit = 0");
  lines.emplace_back("; a playground sends no mail (Joomla's mail is off as well)");
  lines.emplace_back("disable_functions = mail");
  if (haveCertBundle) {
    lines.emplace_back(std::string("curl.cainfo = ") + kCertBundle);
    lines.emplace_back(std::string("openssl.cafile = ") + kCertBundle);
  }
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string phpFpmConfText(const Playground& p, const Config& c) {
  // php-fpm has no command-line switch for its listen address (-b belongs to
  // php-cgi), so a record that asks for FastCGI on TCP gets it here.
  std::string listen =
      c.ports.php ? fmt::format("127.0.0.1:{}", *c.ports.php) : socketPath(p, "php");
  const std::string lines[] = {
      "; Written by the Corvane Playground supervisor at every start.",
      "[global]",
      "daemonize = no",
      "error_log = " + p.log("php"),
      "pid = " + p.runDir() + "/php-fpm.pid",
      "[" + p.ID + "]",
      "listen = " + listen,
      "listen.mode = 0600",
      "pm = static",
      "pm.max_children = 4",
      "pm.max_requests = 500",
      "catch_workers_output = yes",
      "clear_env = no",
  };
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

Status writePHPConfig(const Playground& p, const Config& c) {
  auto settings = configTemplate(p.env, "php.ini.tpl", {{"LOGS", p.logDir()}, {"TMP", p.tmpDir()}});
  if (!settings) return fail(settings.error());
  bool cert = platform::fileInfo(kCertBundle, true).has_value();
  if (auto s = writeRunFileIfChanged(phpIniPath(p), phpIniText(*settings, cert), 0600); !s)
    return s;
  return writeRunFileIfChanged(p.runDir() + "/php-fpm.conf", phpFpmConfText(p, c), 0600);
}

Status writePHPConfig(const Playground& p) {
  return writePHPConfig(p, Config{});
}

// ---- The site's configuration.php -------------------------------------------

std::string phpSingleQuoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\'') {
      out += "\\'";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string replaceJoomlaSetting(std::string_view text, std::string_view name,
                                 std::string_view value) {
  const std::string escaped = phpSingleQuoted(value);
  // The quoted part also steps over backslash escapes, so a value written
  // earlier with an escaped quote in it is found and replaced again.
  const RE2 line("([ \\t\\f\\v\\r]*public \\$" + RE2::QuoteMeta(name) +
                 " = ')(?:[^'\\\\]|\\\\.)*(';)");
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view ln = text.substr(start, nl - start);
    re2::StringPiece input(ln.data(), ln.size());
    re2::StringPiece head, tail;
    if (RE2::Consume(&input, line, &head, &tail)) {
      out.append(head.data(), head.size());
      out += escaped;
      out.append(tail.data(), tail.size());
      out.append(input.data(), input.size());
    } else {
      out.append(ln);
    }
    if (last) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Status setJoomlaConfig(const Playground& p, std::string_view name, std::string_view value) {
  const std::string path = p.siteDir() + "/configuration.php";
  if (!pathExists(path)) return ok();
  auto text = readFile(path);
  if (!text) return fail(text.error());
  // The write below fails when the mode is in the way.
  (void)platform::setMode(path, 0600);
  if (auto s = writeFileAtomic(path, replaceJoomlaSetting(*text, name, value), 0600); !s) return s;
  return platform::setMode(path, 0444);
}

}  // namespace pg
