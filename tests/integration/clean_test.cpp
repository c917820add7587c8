// The database tool's export cleaning against a real MariaDB server, on the
// stand-in site's schema with the demo start's rows: what each rule class
// takes, the answer, the refusals of bad rule files, and the switching off
// of extensions and apps that the bundle does not ship.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/scratch_db.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;
using pgtest::ScratchDB;

std::string devbundle(const std::string& rel) {
  return pgtest::sourceDir() + "/devbundle/" + rel;
}

// base.sql's version tokens filled in, as the bundle tools do.
std::string startSQL(bool demo) {
  // The schema has to come first, because base.sql and then the demo content add rows to the
  // tables it creates.
  std::string sql = pgtest::readFile(devbundle("start/schema.sql")) +
                    pgtest::readFile(devbundle("start/base.sql"));
  if (demo) sql += pgtest::readFile(devbundle("start/demo/content.sql"));
  // Each pass replaces one whole token, both @@ markers included: one that starts at 10 with its
  // closing marker at 20 loses 20 + 2 - 10 = 12 characters. The search restarts from the
  // beginning, and the loop ends because the text put in holds no @@ itself. The markers must come
  // in pairs, so a lone @@ must not appear in these SQL files.
  for (size_t at; (at = sql.find("@@")) != std::string::npos;) {
    size_t end = sql.find("@@", at + 2);
    sql.replace(at, end + 2 - at, "1.0.0");
  }
  return sql;
}

// The site's rules as the stand-in site writes them from its apps.
const char* kSiteRules = R"({"format": 2, "rules": [
  {"app": "feedback", "table": "{p}feedback_reports", "column": "reporter_email", "action": "anonymise"},
  {"app": "feedback", "table": "{p}feedback_reports", "column": "reporter_name", "action": "clear"},
  {"app": "feedback", "table": "{p}feedback_reports", "column": "meta", "action": "remove", "paths": ["$.ip", "$.agent"]},
  {"app": "feedback", "table": "{p}feedback_reports", "column": "extra", "action": "clear", "json": "{}"},
  {"app": "feedback", "table": "{p}feedback_reports", "column": "screenshot", "action": "clear"},
  {"app": "feedback", "table": "{p}feedback_settings", "column": "value", "action": "clear",
   "where": {"column": "name", "in": ["smtp_password", "api_token"]}},
  {"app": "gone", "table": "{p}gone_things", "action": "empty"}
]})";

// Runs the tool's clean command on a scratch database and reads back both its JSON answer and the
// tables. The database starts without the site's tables: a test calls load() itself, because some
// need the demo rows, some only the base rows and one needs no site tables at all. server_ and db_
// come from the base class.
class Clean : public pgtest::ScratchDBTest {
 protected:
  void SetUp() override {
    ScratchDBTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // setup would carry on here after it.
    if (HasFatalFailure()) return;
    siteRules(kSiteRules);
  }

  // Loads into whatever db_ names at the time, so a test that moves db_ to a fresh database has to
  // call it again.
  void load(bool demo = true) { server_->sqlOK(startSQL(demo), db_); }
  // Overwrites the file that cleanEnv() names in PG_APP_RULES, so a new text takes effect at the
  // next clean() and the default rules from SetUp are gone for that test.
  void siteRules(const std::string& text) { pgtest::writeFile(tmp_ / "export-rules.json", text); }
  // The defaults for a run that succeeds. The empty item in PG_APPS is deliberate input: the list
  // must be accepted with a gap in it. PG_FOREIGN and PG_BUNDLE_APPS are not set here, and the
  // answer's foreign list is then empty.
  std::map<std::string, std::string> cleanEnv() {
    return {{"PG_ADMIN_USER", "owner"},
            {"PG_APPS", "gallery,feedback,,corvanedemo"},
            {"PG_TABLE_RULES", devbundle("update/export-table-rules.json")},
            {"PG_PARAM_RULES", devbundle("update/export-param-rules.json")},
            {"PG_APP_RULES", tmp_ / "export-rules.json"}};
  }
  // Runs the tool without judging the result, so tests of refusals can use it too. With asRoot
  // false the tool connects as the site's own account.
  RunResult clean(std::map<std::string, std::string> extra = {}, bool asRoot = true) {
    auto env = cleanEnv();
    // An entry in extra replaces the default of the same name or adds a new variable. The map is
    // built anew for each call, so an override does not reach the next run.
    for (auto& [k, v] : extra) env[k] = v;
    return server_->tool({"clean"}, db_, asRoot, env);
  }
  // For runs that must succeed. It uses EXPECT and not ASSERT because gtest's fatal assertions
  // only work in functions that return void. After a failed check it still returns, with an empty
  // value if the output was not JSON, so later failures in the same test may only be a consequence
  // of the first.
  pg::Json cleanOK(std::map<std::string, std::string> extra = {}, bool asRoot = true) {
    RunResult r = clean(std::move(extra), asRoot);
    EXPECT_EQ(r.status, 0) << r.err;
    // A run that succeeds must also be silent on stderr, so even a mere warning fails the test.
    EXPECT_EQ(r.err, "");
    auto j = pg::parseJSON(r.out, "clean");
    EXPECT_TRUE(j.has_value()) << r.out;
    return j ? *j : pg::Json();
  }
  // Rows come back as text, with tabs between columns and a newline after each row, which is the
  // form the expected strings below take.
  std::string sql(const std::string& q) { return server_->sqlOK(q, db_); }

  pgtest::TempDir tmp_{"clean"};
};

TEST_F(Clean, DemoDatabaseLosesEveryPrivateValueAndSaysWhat) {
  load();
  // A foreign extension with a secret of its own is copied as it is.
  sql("INSERT INTO cp_extensions (name, type, element, folder, client_id, manifest_cache, params) "
      "VALUES ('plg_system_stranger', 'plugin', 'stranger', 'system', 0, '{}', '{\"token\":\"x\"}')");
  // A setting that is not JSON, and one that is empty.
  sql("UPDATE cp_modules SET params = 'notifyEmail=owner@example.com' WHERE id = 1");
  pg::Json a = cleanOK({}, false);  // the site's own account, as on import

  EXPECT_EQ(a["administrator"], 1);
  // Comparing the encoded text fixes the order of the entries as well as their counts: A to F,
  // then H, and the site's own rules (G) last. A count is not the table's row count: of the two
  // demo reports, both had an email changed but only one a name. For the settings, only the two
  // rows picked by the rule's where count.
  EXPECT_EQ(pg::encodeCompact(a["removed"]),
            R"([{"class":"A","what":"user names and addresses","count":5},)"
            R"({"class":"B","what":"sessions","count":2},)"
            R"({"class":"C","what":"scheduled tasks","count":2},)"
            R"({"class":"D","what":"rate limits","count":2},)"
            R"({"class":"E","what":"action logs","count":2},)"
            R"({"class":"F","what":"password hashes and account keys","count":3},)"
            R"({"class":"H","what":"cp_extensions.params","count":3},)"
            R"({"class":"H","what":"cp_modules.params","count":1},)"
            R"({"class":"H","what":"cp_template_styles.params","count":1},)"
            R"({"class":"G","what":"cp_corvane_feedback_reports.reporter_email","count":2},)"
            R"({"class":"G","what":"cp_corvane_feedback_reports.reporter_name","count":1},)"
            R"({"class":"G","what":"cp_corvane_feedback_reports.meta","count":2},)"
            R"({"class":"G","what":"cp_corvane_feedback_reports.extra","count":1},)"
            R"({"class":"G","what":"cp_corvane_feedback_reports.screenshot","count":1},)"
            R"({"class":"G","what":"cp_corvane_feedback_settings.value","count":2}])");
  // The gallery's table is listed because no site rule names it, while both feedback tables have
  // rules and are absent. The foreign plugin is listed by its name, and its token is expected to
  // survive further down.
  EXPECT_EQ(pg::encodeCompact(a["copiedAsIs"]),
            R"(["cp_corvane_gallery_items","extension:plg_system_stranger"])");
  // kSiteRules holds seven rules and only the last, for gone_things, has no table here. The six
  // others keep their order, so index 2 is the rule for meta and index 5 the one with a where.
  EXPECT_EQ(a["appliedRules"].size(), 6u) << "a rule on a missing table is not listed";
  // The answer gives the real table name: {p} has become cp_corvane_.
  EXPECT_EQ(pg::encodeCompact(a["appliedRules"][2]),
            R"({"app":"feedback","table":"cp_corvane_feedback_reports","column":"meta",)"
            R"("action":"remove","paths":["$.ip","$.agent"]})");
  EXPECT_EQ(pg::encodeCompact(a["appliedRules"][5]["where"]),
            R"({"column":"name","in":["smtp_password","api_token"]})");
  EXPECT_EQ(pg::encodeCompact(a["foreign"]), "[]") << "an export switches nothing off";

  // Nothing private is left in any table.
  std::string all = sql(
      "SELECT * FROM cp_users; SELECT * FROM cp_session; SELECT * FROM cp_extensions;"
      "SELECT * FROM cp_modules; SELECT * FROM cp_template_styles; SELECT * FROM cp_action_logs;"
      "SELECT * FROM cp_scheduler_tasks; SELECT * FROM cp_corvane_ratelimits;"
      "SELECT * FROM cp_corvane_feedback_reports; SELECT * FROM cp_corvane_feedback_settings;");
  // A fragment anywhere in the dump is a failure, so the search also covers values nested in JSON.
  // $2y$ is the prefix of bcrypt hashes and stands for all of them. The owner's address was also
  // put into a module's params above, so that text is checked here too.
  for (const char* secret :
       {"owner@example.com", "emma.editor", "alan.author", "$2y$", "totp-seed-dev", "a1b2c3d4",
        "ck_dev_9f8e7d6c5b4a", "smtp-dev-secret", "plg-dev-secret", "G-DEV12345", "task-dev-token",
        "198.51.100.7", "paula@example.net", "Paula Visitor", "203.0.113.5", "Firefox",
        "feedback-dev-smtp", "fb-dev-token-42", "Olivia", "0123456789abcdef"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // What is not private stays.
  EXPECT_EQ(sql("SELECT params FROM cp_extensions WHERE element = 'com_corvane'"),
            "{\"smtp\": {\"host\": \"mail.example.com\"}, \"theme\": \"light\"}\n");
  // Module 1 held text that is not JSON, from which no single key could be taken, so the whole
  // value became {}. Module 2 keeps its setting.
  EXPECT_EQ(sql("SELECT params FROM cp_modules ORDER BY id"), "{}\n{\"prepare_content\":\"0\"}\n");
  // Anonymising builds the new value from the row's id, so report 1 gets removed-1 and the
  // addresses stay distinct. From meta only the two listed paths go and page stays, while extra
  // receives exactly the text given as json in its rule.
  EXPECT_EQ(sql("SELECT id, reporter_email, reporter_name, meta, extra FROM "
                "cp_corvane_feedback_reports ORDER BY id"),
            "1\tremoved-1\t\t{\"page\": \"/gallery\"}\t{}\n"
            "2\tremoved-2\t\t{\"page\": \"/\"}\t{}\n")
      << "a NOT NULL text column is cleared to empty text";
  // This column may be NULL, so clearing writes NULL here and not empty text; IFNULL makes the
  // difference visible. The rows not named in the rule's where keep their values.
  EXPECT_EQ(sql("SELECT name, IFNULL(value, 'NULL') FROM cp_corvane_feedback_settings ORDER BY name"),
            "api_token\tNULL\ngreeting\tTell us what you think\nnotify\t1\nsmtp_password\tNULL\n");
  EXPECT_EQ(sql("SELECT params FROM cp_extensions WHERE element = 'stranger'"),
            "{\"token\":\"x\"}\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cp_content"), "4\n");

  // A second run finds no accounts, sessions or hashes left to take; the
  // administrator is still known by group.
  pg::Json again = cleanOK();
  EXPECT_EQ(again["administrator"], 1);
  // The replacement addresses are values too, so the rule for reporter_email may count them again.
  // Every other entry would mean that the first run left something behind. The loop permits this
  // one entry but does not require it.
  for (const auto& e : again["removed"]) {
    EXPECT_TRUE(e["class"] == "G" && e["what"] == "cp_corvane_feedback_reports.reporter_email") << e;
  }
}

TEST_F(Clean, AdministratorFallsBackToTheFirstSuperUserOrNull) {
  load();
  // The name matches no account, so the answer is the same id 1 that the configured owner gives in
  // the test above.
  EXPECT_EQ(cleanOK({{"PG_ADMIN_USER", "nobody"}})["administrator"], 1);
  std::string other = db_;
  db_ = server_->freshDatabase();
  // One unrelated table and none of the site's. The fixed rules and the site's rules must then all
  // be skipped without an error, and t is not reported as copied, since it does not carry the
  // site's prefix.
  sql("CREATE TABLE t (a INT)");
  pg::Json a = cleanOK();
  EXPECT_EQ(a["administrator"], nullptr) << "no users table";
  EXPECT_EQ(pg::encodeCompact(a["removed"]), "[]");
  EXPECT_EQ(pg::encodeCompact(a["copiedAsIs"]), "[]");
}

TEST_F(Clean, BadRuleFilesAreRefusedWithTheirMessages) {
  // The rows do not matter here but the tables do: the cases about columns get past the check of
  // the rule's form and are refused only after a look at the real table.
  load(false);
  const std::string bad = tmp_ / "bad.json";
  // One bad file and the exact message it must cause. The other rule files stay at their good
  // defaults, so the message can only come from the file under test.
  struct Case {
    const char* variable;
    std::string content;  // empty: no file at all
    std::string message;
  };
  const std::string table = "export rules: the bundle's export-table-rules.json ";
  const std::string params =
      "the rules for extension settings (export-param-rules.json) are missing or not of format 1";
  const std::string site = "export rules: the site's export-rules.json ";
  const std::string unknown = site + "holds a rule this tool does not know: ";
  // The first cases break the bundle's two files, the rest the site's. A rule refused for its form
  // is quoted back in compact JSON, whatever its spacing in the file. The format matters: removing
  // $.ip from meta is refused under format 1, though kSiteRules does the same under format 2. A
  // value in a where list that holds a quote is refused, not escaped. The last cases have a valid
  // form but do not fit the table, such as a missing column, no id to anonymise by, or a JSON
  // column without json.
  const std::vector<Case> cases = {
      {"PG_TABLE_RULES", "", table + "is missing or not of format 1"},
      {"PG_TABLE_RULES", "{\"format\": 2, \"rules\": [{}]}", table + "is missing or not of format 1"},
      {"PG_TABLE_RULES", "{\"format\": 1, \"rules\": []}", table + "is missing or not of format 1"},
      {"PG_TABLE_RULES", "[1]", table + "is missing or not of format 1"},
      {"PG_TABLE_RULES",
       R"({"format": 1, "rules": [{"class": "A", "what": "w", "table": "cp_users", "count": ""}]})",
       table + "holds a rule without count"},
      {"PG_TABLE_RULES", R"({"format": 1, "rules": [7]})", table + "holds a rule without class"},
      {"PG_PARAM_RULES", "", params},
      {"PG_PARAM_RULES", R"({"format": 1, "rules": []})", params},
      {"PG_PARAM_RULES",
       R"({"format": 1, "rules": [{"type": "component", "folder": "", "element": "com_corvane",
          "client_id": 1, "keys": ["ok", "bad key"]}], "reviewedNone": []})",
       "export rules: parameter key bad key"},
      {"PG_APP_RULES", R"({"format": 3, "rules": []})", site + "is not in format 1 or 2"},
      {"PG_APP_RULES", R"({"format": "2", "rules": []})", site + "is not in format 1 or 2"},
      {"PG_APP_RULES", R"({"format": 2, "rules": {}})", site + "is not in format 1 or 2"},
      {"PG_APP_RULES", R"({"format": 1, "rules": [{"table": "{p}feedback_reports",
          "column": "meta", "action": "remove", "paths": ["$.ip"]}]})",
       unknown +
           R"({"table":"{p}feedback_reports","column":"meta","action":"remove","paths":["$.ip"]})"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": "meta",
          "action": "remove", "paths": null}]})",
       unknown + R"({"table":"{p}feedback_reports","column":"meta","action":"remove","paths":null})"},
      {"PG_APP_RULES", R"({"format": 2, "rules": [{"table": "cp_users", "action": "empty"}]})",
       unknown + R"({"table":"cp_users","action":"empty"})"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": "x", "action": "empty"}]})",
       unknown + R"({"table":"{p}feedback_reports","column":"x","action":"empty"})"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": "meta", "action": "clear", "json": "1"}]})",
       unknown + R"({"table":"{p}feedback_reports","column":"meta","action":"clear","json":"1"})"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_settings", "column": "value", "action": "clear",
          "where": {"column": "name", "in": ["x'; DROP TABLE cp_users; --"]}}]})",
       unknown.substr(0) + R"({"table":"{p}feedback_settings","column":"value","action":"clear","where":{"column":"name","in":["x'; DROP TABLE cp_users; --"]}})"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": "nope", "action": "clear"}]})",
       "export rules: cp_corvane_feedback_reports has no column nope"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": 5, "action": "clear"}]})",
       "export rules: cp_corvane_feedback_reports has no column ?"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": "message", "action": "clear",
          "where": {"column": "nosuch", "in": ["a"]}}]})",
       "export rules: cp_corvane_feedback_reports has no column nosuch"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_settings", "column": "value", "action": "anonymise"}]})",
       "export rules: cp_corvane_feedback_settings has no column id to anonymise by"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": "meta", "action": "anonymise"}]})",
       "export rules: cp_corvane_feedback_reports.meta holds JSON: it cannot be anonymised"},
      {"PG_APP_RULES",
       R"({"format": 2, "rules": [{"table": "{p}feedback_reports", "column": "extra", "action": "clear"}]})",
       "export rules: cp_corvane_feedback_reports.extra holds JSON: say what to write (json)"},
  };
  for (const auto& c : cases) {
    // All cases share one path, so the file of the case before must be deleted for this one to
    // find none.
    if (c.content.empty()) {
      ::unlink(bad.c_str());
    } else {
      pgtest::writeFile(bad, c.content);
    }
    RunResult r = clean({{c.variable, bad}});
    EXPECT_EQ(r.status, 1) << c.content;
    // The whole of stderr is compared, so a refusal is one line, and stdout stays empty so that no
    // partial answer can be taken for a result.
    EXPECT_EQ(r.err, c.message + "\n") << c.content;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cp_users"), "0\n") << "the table is still there";
  // The unknown key extra gets the rule refused, and the 300 letters in app make it longer than
  // the limit. The expected size is the message's prefix, 200 bytes of the rule and the newline.
  std::string longRule = R"({"format": 2, "rules": [{"table": "{p}x", "action": "empty", "app": ")" +
                         std::string(300, 'a') + "\", \"extra\": 1}]}";
  pgtest::writeFile(bad, longRule);
  RunResult r = clean({{"PG_APP_RULES", bad}});
  EXPECT_EQ(r.err.size(), unknown.size() + 200 + 1) << "the rule is cut to 200 bytes";
}

TEST_F(Clean, RulesCountOnceAndSkipWhatIsMissing) {
  load();
  const std::string rules = tmp_ / "table-rules.json";
  // Rules run in order, each counted just before it is applied. The demo has two sessions: if the
  // first rule takes n of them, the second finds 2 - n, and the shared class and what merge them
  // into one entry of 2. The second rule in the list would fail if run, but its table is missing,
  // so neither of its statements is.
  pgtest::writeFile(rules, R"({"format": 1, "rules": [
    {"class": "B", "what": "sessions", "table": "cp_session", "count": "SELECT COUNT(*) FROM cp_session WHERE guest = 0", "apply": "DELETE FROM cp_session WHERE guest = 0"},
    {"class": "X", "what": "nothing", "table": "cp_missing", "count": "SELECT nonsense", "apply": "DROP DATABASE mysql"},
    {"class": "B", "what": "sessions", "table": "cp_session", "count": "SELECT COUNT(*) FROM cp_session", "apply": "DELETE FROM cp_session", "empties": true},
    {"class": "C", "what": "zero", "table": "cp_session", "count": "SELECT 0", "apply": "DO 0"}]})");
  // The first rule empties the table, so the second finds no row to anonymise and adds no entry.
  // That leaves the emptied table, named without a column, as the last entry in removed.
  siteRules(R"({"format": 1, "rules": [{"app": 7, "table": "{p}feedback_reports", "action": "empty"},
    {"app": "feedback", "table": "{p}feedback_reports", "column": "message", "action": "anonymise", "where": null}]})");
  pg::Json a = cleanOK({{"PG_TABLE_RULES", rules}});
  // The second sessions rule adds to the first entry; a zero count makes none.
  EXPECT_EQ(a["removed"][0], pg::Json::parse(R"({"class":"B","what":"sessions","count":2})"));
  // H follows B directly, since the rule on the missing table and the one with a zero count left
  // no entry.
  EXPECT_EQ(a["removed"][1]["class"], "H");
  EXPECT_EQ(a["appliedRules"][0]["app"], "") << "an app that is no string";
  EXPECT_EQ(a["appliedRules"][0]["column"], nullptr);
  EXPECT_EQ(a["removed"].back(),
            pg::Json::parse(R"({"class":"G","what":"cp_corvane_feedback_reports","count":2})"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cp_corvane_feedback_reports"), "0\n");

  // An app rule that empties a table a fixed rule emptied is listed, not counted.
  db_ = server_->freshDatabase();
  load();
  // The fixed rules run first and take both rows under class D, so this rule finds the table
  // already empty.
  siteRules(R"({"format": 2, "rules": [{"app": "core", "table": "{p}ratelimits", "action": "empty"}]})");
  a = cleanOK();
  EXPECT_EQ(a["appliedRules"].size(), 1u);
  for (const auto& e : a["removed"]) EXPECT_NE(e["class"], "G") << e;
  EXPECT_EQ(a["removed"][3], pg::Json::parse(R"({"class":"D","what":"rate limits","count":2})"));

  // Without a site rules file every app table is copied as it is.
  db_ = server_->freshDatabase();
  load();
  // Only the site's file may be absent: the same path given for the table or parameter rules is
  // refused.
  a = cleanOK({{"PG_APP_RULES", tmp_ / "none.json"}});
  EXPECT_EQ(pg::encodeCompact(a["appliedRules"]), "[]");
  EXPECT_EQ(pg::encodeCompact(a["copiedAsIs"]),
            R"(["cp_corvane_feedback_reports","cp_corvane_feedback_settings",)"
            R"("cp_corvane_gallery_items"])");
}

TEST_F(Clean, ForeignExtensionsAndAppsAreSwitchedOffOrReported) {
  load();
  // The new com_corvane differs from the shipped one only in client_id, 0 instead of 1, so
  // matching by element alone would miss it. The two modules share one type but belong to
  // different clients.
  sql("INSERT INTO cp_extensions (name, type, element, folder, client_id, enabled, manifest_cache, "
      "params) VALUES "
      "('mod_stranger', 'module', 'mod_stranger', '', 0, 1, '{}', '{}'),"
      "('plg_system_stranger', 'plugin', 'stranger', 'system', 0, 1, '{}', '{}'),"
      "('com_corvane', 'component', 'com_corvane', '', 0, 1, '{}', '{}');"
      "INSERT INTO cp_modules (title, content, position, published, module, params, client_id) "
      "VALUES ('Stranger', '', 'sidebar', 1, 'mod_stranger', '{}', 0),"
      "('Stranger admin', '', 'cpanel', 1, 'mod_stranger', '{}', 1);"
      "INSERT INTO cp_corvane_addons (id, version, enabled, installed, params) VALUES "
      "('extra', '1.0.0', 1, NOW(), '{}'), ('another', '1.0.0', 1, NOW(), '{}')");
  // The order is by type and then element, not the order of insertion, with the apps after all
  // extensions. Apps fill the same fields, with an empty folder and client 0. feedback and gallery
  // are missing because PG_BUNDLE_APPS names them.
  const std::string expected =
      R"([{"type":"component","folder":"","element":"com_corvane","client_id":0,"name":"com_corvane"},)"
      R"({"type":"module","folder":"","element":"mod_stranger","client_id":0,"name":"mod_stranger"},)"
      R"({"type":"plugin","folder":"system","element":"stranger","client_id":0,"name":"plg_system_stranger"},)"
      R"({"type":"app","folder":"","element":"another","client_id":0,"name":"app another"},)"
      R"({"type":"app","folder":"","element":"extra","client_id":0,"name":"app extra"}])";
  // The start rows use extension ids up to 17, so this bound selects just the three rows added
  // above. It has to move if base.sql or the demo content gains an extension.
  const std::string on =
      "SELECT element, client_id, enabled FROM cp_extensions WHERE extension_id > 17 ORDER BY 1, 2;"
      "SELECT title, published FROM cp_modules WHERE module = 'mod_stranger' ORDER BY 1;"
      "SELECT id, enabled FROM cp_corvane_addons ORDER BY id";
  const std::string before = sql(on);

  // The report has to run before the switching off. Afterwards the rows would already be off, and
  // an unchanged state would prove nothing.
  pg::Json a = cleanOK({{"PG_FOREIGN", "report"}, {"PG_BUNDLE_APPS", "feedback,gallery"}});
  EXPECT_EQ(pg::encodeCompact(a["foreign"]), expected);
  EXPECT_EQ(sql(on), before) << "a report switches nothing off";

  // Runs as the site's own account, whose rights must be enough to switch things off. The list is
  // the same as in the report.
  a = cleanOK({{"PG_FOREIGN", "off"}, {"PG_BUNDLE_APPS", "feedback,gallery"}}, false);
  EXPECT_EQ(pg::encodeCompact(a["foreign"]), expected);
  EXPECT_EQ(sql(on),
            "com_corvane\t0\t0\nmod_stranger\t0\t0\nstranger\t0\t0\n"
            "Stranger\t0\nStranger admin\t1\n"
            "another\t0\nextra\t0\nfeedback\t1\ngallery\t1\n")
      << "the module of the other client stays published";
  // The shipped component shares its element with the foreign one and must stay enabled.
  EXPECT_EQ(sql("SELECT enabled FROM cp_extensions WHERE element = 'com_corvane' AND client_id = 1"),
            "1\n");
}

}  // namespace
