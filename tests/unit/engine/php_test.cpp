#include "engine/php.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "engine/proc.h"
#include "support/support.h"
#include "unit/engine/services_fixture.h"

namespace {

using pgtest::kID;
using pgtest::modeOf;
using pgtest::ServicesTest;
using pgtest::writeFile;

// ---- php.ini and php-fpm.conf ----------------------------------------------

TEST(PhpIniValue, QuotesOnlyValuesWithSlashBackslashOrBlank) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"256M", "256M"},
      {"On", "On"},
      {"E_ALL_x9", "E_ALL_x9"},
      {"/var/x y", "\"/var/x y\""},
      {"a b", "\"a b\""},
      {"C:\\tmp", "\"C:\\tmp\""},
      {"say \"hi\"/there", "\"say \\\"hi\\\"/there\""},
      {"\"quoted\"", "\"quoted\""},  // quotes alone do not force quoting
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(pg::phpIniValue(c.in), c.out) << c.in;
}

TEST_F(ServicesTest, PhpIniIsTemplatePlusFixedLines) {
  tpl("php.ini.tpl",
      "; comment\n[PHP]\nmemory_limit = 256M\nerror_log={{LOGS}}/php.log\n"
      "upload_tmp_dir = {{TMP}}\n# another\n\nextension = mysqli\n");
  ASSERT_TRUE(pg::writePHPConfig(pg_));
  std::string expected =
      "; Written by the Corvane Playground supervisor at every start. Do not edit: changes are "
      "lost.\n"
      "memory_limit = 256M\n"
      "error_log = \"" +
      pg_.Dir +
      "/logs/php.log\"\n"
      "upload_tmp_dir = \"" +
      pg_.Dir +
      "/tmp\"\n"
      "extension = mysqli\n"
      "; Beyond the contract:\n"
      "opcache.enable_cli = 0\n"
      "opcache.max_accelerated_files = 20000\n"
      "; no JIT of any kind, so the signed macOS app needs no JIT entitlement "
      "(docs/runtime-proof.md, signing)\n"
      "opcache.jit = disable\n"
      "pcre.jit = 0\n"
      "; a playground sends no mail (Joomla's mail is off as well)\n"
      "disable_functions = mail\n";
  if (pgtest::exists("/etc/ssl/cert.pem")) {
    expected += "curl.cainfo = /etc/ssl/cert.pem\nopenssl.cafile = /etc/ssl/cert.pem\n";
  }
  EXPECT_EQ(pgtest::readFile(pg::phpIniPath(pg_)), expected);
  EXPECT_EQ(pg::phpIniPath(pg_), pg_.Dir + "/run/php.ini");
  EXPECT_EQ(modeOf(pg::phpIniPath(pg_)), 0600);
}

TEST(PhpIniText, CertificateLinesFollowOnlyWhenTheBundleExists) {
  std::string with = pg::phpIniText({{"a", "1"}}, true);
  EXPECT_TRUE(
      with.ends_with("disable_functions = mail\ncurl.cainfo = /etc/ssl/cert.pem\n"
                     "openssl.cafile = /etc/ssl/cert.pem\n"));
  EXPECT_TRUE(pg::phpIniText({{"a", "1"}}, false).ends_with("\ndisable_functions = mail\n"));
}

TEST_F(ServicesTest, PhpFpmConfIsTheThirteenLines) {
  tpl("php.ini.tpl", "memory_limit = 256M\n");
  ASSERT_TRUE(pg::writePHPConfig(pg_));
  std::string expected =
      "; Written by the Corvane Playground supervisor at every start.\n"
      "[global]\n"
      "daemonize = no\n"
      "error_log = " +
      pg_.Dir +
      "/logs/php.log\n"
      "pid = " +
      pg_.Dir +
      "/run/php-fpm.pid\n"
      "[pg-0123456789]\n"
      "listen = " +
      pg::socketPath(pg_, "php") +
      "\n"
      "listen.mode = 0600\n"
      "pm = static\n"
      "pm.max_children = 4\n"
      "pm.max_requests = 500\n"
      "catch_workers_output = yes\n"
      "clear_env = no\n";
  EXPECT_EQ(pgtest::readFile(pg_.Dir + "/run/php-fpm.conf"), expected);
  EXPECT_EQ(modeOf(pg_.Dir + "/run/php-fpm.conf"), 0600);

  pg::Config tcp;
  tcp.ports.php = 9123;
  EXPECT_NE(pg::phpFpmConfText(pg_, tcp).find("\nlisten = 127.0.0.1:9123\n"), std::string::npos);
}

TEST_F(ServicesTest, TemplateErrorsComeBackAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* text;  // null: no template at all
    const char* message;
  } cases[] = {
      {"missing", nullptr, "bundle invalid: config/php.ini.tpl is missing"},
      {"not key = value", "memory_limit 256M\n",
       "bundle invalid: config/php.ini.tpl has a line that is not \"key = value\""},
      {"unknown placeholder", "x = {{PG}}/y\n",
       "bundle invalid: config/php.ini.tpl uses a placeholder this runtime does not know (x)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(env_.Bundle + "/config/php.ini.tpl");
    if (c.text) tpl("php.ini.tpl", c.text);
    writeFile(pg_.Dir + "/run/php-fpm.conf", "earlier");
    std::filesystem::remove(pg::phpIniPath(pg_));
    auto s = pg::writePHPConfig(pg_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), 16);
    EXPECT_EQ(s.error().slug(), "bundle-invalid");
    EXPECT_EQ(s.error().text(), c.message);
    EXPECT_FALSE(pgtest::exists(pg::phpIniPath(pg_)));
    EXPECT_EQ(pgtest::readFile(pg_.Dir + "/run/php-fpm.conf"), "earlier");
  }
}

TEST_F(ServicesTest, PhpEnvIsChildEnvPlusThePhpEntries) {
  ::setenv("PG_SERVICES_TEST_LEAK", "1", 1);
  auto env = pg::phpEnv(pg_);
  ::unsetenv("PG_SERVICES_TEST_LEAK");
  std::string tmp = pg_.Dir + "/tmp";
  std::vector<std::string> tail = {
      "PATH=/usr/bin:/bin",
      "PHP_INI_SCAN_DIR=",
      "TMPDIR=" + tmp,
      "TMP=" + tmp,
      "TEMP=" + tmp,
      "CORVANE_DATA_DIR=" + pg_.Dir + "/private",
      std::string("CORVANE_PLAYGROUND=") + kID,
      "CORVANE_DISTRIBUTION=" + pg::Platform(),
  };
  ASSERT_GE(env.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(env.end() - static_cast<long>(tail.size()), env.end()), tail);
  for (auto& e : env) EXPECT_FALSE(e.starts_with("PG_SERVICES_TEST_LEAK=")) << e;
  // PHP's own HOME lies in the playground, never in the user's home.
  EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=" + tmp), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("HOME="); }),
            1);
}

// ---- the site's configuration ------------------------------------------------

TEST(ReplaceJoomlaSetting, RewritesOnlyTheNamedSetting) {
  struct Case {
    const char* name;
    const char* in;
    const char* setting;
    const char* value;
    const char* out;
  } cases[] = {
      {"tab kept", "<?php\nclass JConfig {\n\tpublic $host = 'localhost';\n}\n", "host",
       "localhost:/tmp/x.sock",
       "<?php\nclass JConfig {\n\tpublic $host = 'localhost:/tmp/x.sock';\n}\n"},
      {"quote and backslash escaped", "  public $password = 'old';\n", "password", "it's a\\b",
       "  public $password = 'it\\'s a\\\\b';\n"},
      {"other settings untouched", "public $hostname = 'a';\npublic $host = 'b';  // x\r\n", "host",
       "c", "public $hostname = 'a';\npublic $host = 'c';  // x\r\n"},
      {"no match mid-line", "// public $host = 'a';\n", "host", "b", "// public $host = 'a';\n"},
      {"name is literal", "public $dbx = 'a';\n", "d.x", "b", "public $dbx = 'a';\n"},
      {"escaped value replaced again", "public $secret = 'a\\'b';\n", "secret", "n",
       "public $secret = 'n';\n"},
      {"every line of the setting", "public $db = 'a';\npublic $db = 'b';", "db", "c",
       "public $db = 'c';\npublic $db = 'c';"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(pg::replaceJoomlaSetting(c.in, c.setting, c.value), c.out) << c.name;
  }
}

TEST_F(ServicesTest, SetJoomlaConfigLeavesTheFileReadOnly) {
  std::string path = pg_.Dir + "/site/configuration.php";
  ASSERT_TRUE(pg::setJoomlaConfig(pg_, "host", "x"));
  EXPECT_FALSE(pgtest::exists(path));

  writeFile(path, "<?php\nclass JConfig {\n\tpublic $host = 'old';\n}\n", 0444);
  ASSERT_TRUE(pg::setJoomlaConfig(pg_, "host", "new"));
  EXPECT_EQ(pgtest::readFile(path), "<?php\nclass JConfig {\n\tpublic $host = 'new';\n}\n");
  EXPECT_EQ(modeOf(path), 0444);
}

}  // namespace
