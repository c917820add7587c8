/*
 * Fills a playground with known content, reads its database back and takes export files apart. The
 * SQL helpers do their work inside withDatabase, with the playground's own configuration and
 * credentials. An export goes through readOuterTar into Parts, can be changed there, and is put
 * together again by packParts with the tar writers below. personChanges plants private values,
 * plantedSecrets lists them and secretsFoundIn looks for them in a folder, so the first two must
 * be kept in step.
 */
#include "support/transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <cstring>

#include "base/fs.h"
#include "engine/proc.h"
#include "base/crypto.h"
#include "engine/database.h"
#include "engine/php.h"
#include "engine/tools.h"
#include "support/scratch_db.h"
#include "support/support.h"

namespace pgtest {

// A failed ASSERT leaves this function but not the calling test, which goes on unless it checks
// for a fatal failure itself.
void siteSQL(pg::Playground& p, const std::string& statements) {
  auto c = p.Config();
  auto cr = p.credentials();
  ASSERT_TRUE(c && cr);
  // The statements reach the tool as a file, which is unlinked before the result is asserted, so a
  // failed load does not leave it behind.
  const std::string file = p.Dir + "/test-statements.sql";
  writeFile(file, statements);
  pg::Status s = pg::withDatabase(p, *c, *cr, [&] {
    return pg::dbTool(p, *c, *cr, {}, nullptr, {std::string(pg::dbcmd::kLoad), file});
  });
  ::unlink(file.c_str());
  ASSERT_TRUE(s) << s.error().text();
}

namespace {

// Failures come back as text in angle brackets, so a comparison in a test fails and shows the
// reason. A statement without a result set gives an empty string.
std::string queryAs(pg::Playground& p, bool root, const std::string& query) {
  auto c = p.Config();
  auto cr = p.credentials();
  if (!c || !cr) return "<no record>";
  std::string out;
  pg::Status s = pg::withDatabase(p, *c, *cr, [&]() -> pg::Status {
    std::map<std::string, std::string> env;
    for (const auto& e : pg::dbEnv(p, root, *c, *cr)) {
      // Split at the first equals sign, so a value may contain more of them.
      auto eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    // A piece of PHP source: a quoted literal for root, a look-up in the environment for the
    // site's account.
    const std::string database = root ? "'mysql'" : "getenv('PG_NAME')";
    // The query is passed as an argument after "--", so it needs no PHP quoting and a leading dash
    // is not taken for an option. Strict reporting turns a failed connection or query into an
    // exception, which makes php exit with a non-zero status. A database NULL prints as the word
    // NULL and cannot be told from that text.
    auto r = runExact(
        {p.env.phpCLI(), "-c", pg::phpIniPath(p), "-r",
         "mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);"
         "$db = new mysqli('localhost', getenv('PG_USER'), getenv('PG_PASS'), " + database + ","
         " 0, getenv('PG_SOCKET'));"
         "$r = $db->query($argv[1]);"
         "if ($r instanceof mysqli_result) { while ($row = $r->fetch_row()) {"
         " echo implode(\"\\t\", array_map(fn($v) => $v ?? 'NULL', $row)), \"\\n\"; } }",
         "--", query},
        env);
    out = r.status == 0 ? r.out : "<failed: " + r.err + r.out + ">";
    // The task succeeds even when the query failed; that failure travels in out.
    return pg::ok();
  });
  if (!s) return "<failed: " + s.error().text() + ">";
  return out;
}

}  // namespace

std::string siteQuery(pg::Playground& p, const std::string& query) {
  return queryAs(p, false, query);
}

std::string rootQuery(pg::Playground& p, const std::string& query) {
  return queryAs(p, true, query);
}

Parts partsOf(const std::string& file) {
  OuterTar t = readOuterTar(file);
  EXPECT_EQ(t.entries.size(), 3u) << t.error;
  Parts p;
  if (t.entries.size() != 3) return p;
  // The entries are taken by position, not by name, in the order in which packParts writes them.
  p.info = pg::Json::parse(t.entries[0].data);
  p.db = t.entries[1].data;
  p.files = t.entries[2].data;
  return p;
}

// The parts come by value, so new checksums do not reach the caller's copy.
std::string packParts(Parts p, bool fixSums) {
  // The sums cover the compressed bytes as stored. Without this step export.json keeps its earlier
  // sums, which no longer match a part that was changed.
  if (fixSums) {
    p.info["sha256"]["db.sql.gz"] = pg::sha256Hex(p.db);
    p.info["sha256"]["files.tar.gz"] = pg::sha256Hex(p.files);
  }
  return tarEntry("export.json", pg::encodeRecord(p.info)) + tarEntry("db.sql.gz", p.db) +
         tarEntry("files.tar.gz", p.files) + tarEnd();
}

void personChanges(pg::Playground& p) {
  siteSQL(p,
          "INSERT INTO cp_content (title, alias, introtext, `fulltext`, state, catid, created, "
          "created_by, images, featured, hits) VALUES ('Harbour opening hours', 'hours', "
          "'<p>Open daily.</p>', '', 1, 8, '2026-04-01 10:00:00', 1, '{}', 0, 0);\n"
          "INSERT INTO cp_users (id, name, username, email, password, block, registerDate, params, "
          "otpKey) VALUES (20, 'Second Person', 'second', 'second.person@example.org', "
          "'$2y$10$secondpersonhashsecondpersonhashsecondpersonhash0', 0, '2026-04-01 10:00:00', "
          "'{}', 'second-otp-key-61');\n"
          "INSERT INTO cp_user_usergroup_map (user_id, group_id) VALUES (20, 2);\n"
          "INSERT INTO cp_session (session_id, client_id, guest, time, data, userid, username) "
          "VALUES (0x7365636f6e64, 0, 0, 1767261800, '{\"token\":\"session-secret-7d1c\"}', 20, "
          "'second');\n"
          "UPDATE cp_corvane_feedback_settings SET value = 'person-smtp-8e2f' WHERE name = "
          "'smtp_password';\n"
          "UPDATE cp_extensions SET params = JSON_SET(params, '$.apiKey', 'person-api-key-41aa') "
          "WHERE element = 'com_corvane';\n");
  // This name is relative to Dir, while the files after it go below siteDir() or privateDir(). The
  // photo holds none of the planted secrets.
  writeFile(p.Dir + "/" + kUploadName, kUploadContent);
  writeFile(p.siteDir() + "/administrator/logs/secret.log", "log-line-secret-19 admin logged in\n");
  writeFile(p.siteDir() + "/tmp/upload-tmp.bin", "tmp-secret-23");
  writeFile(p.privateDir() + "/feedback/report.json", "{\"note\":\"feedback-private-33\"}");
  writeFile(p.privateDir() + "/signin/ticket.json", "{\"t\":\"ticket-secret-55\"}");
}

// The search is for plain substrings, so a beginning is enough, as with the password hashes; each
// entry must be spelled as it was planted.
std::vector<std::string> plantedSecrets() {
  return {"second.person@example.org", "$2y$10$second", "second-otp-key-61",
          "session-secret-7d1c", "person-smtp-8e2f", "person-api-key-41aa",
          "log-line-secret-19", "tmp-secret-23", "feedback-private-33", "ticket-secret-55",
          // the demo start's own
          "owner@example.com", "emma.editor@example.com", "ck_dev_9f8e7d6c5b4a", "smtp-dev-secret",
          "plg-dev-secret", "G-DEV12345", "task-dev-token", "198.51.100.7", "paula@example.net",
          "203.0.113.5", "fb-dev-token-42", "totp-seed-dev", "$2y$10$9.Wh"};
}

// A secret added to Credentials must be added here as well, or no search will look for it.
std::vector<std::string> secretsOf(const pg::Credentials& cr) {
  return {cr.admin.password,       cr.admin.email,   cr.database.password,
          cr.database.rootPassword, cr.joomlaSecret, cr.signInKey};
}

std::vector<std::string> secretsFoundIn(const std::string& dir,
                                        const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, hence the separate test for them. Bytes are searched as they
    // lie on disk, so compressed content must be unpacked beforehand.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string text = readFile(it->path().string());
    for (const auto& s : secrets) {
      // An empty secret would be found in any text. A hit names just the first eight characters,
      // such as "second.p", and the file.
      if (!s.empty() && text.find(s) != std::string::npos)
        found.push_back(s.substr(0, 8) + " in " + it->path().string());
    }
  }
  return found;
}

// Without a configuration or credentials the result is a default Json and no failure is recorded;
// a failing tool is recorded, but does not stop the test.
pg::Json checksums(pg::Playground& p) {
  auto c = p.Config();
  auto cr = p.credentials();
  pg::Json out;
  if (!c || !cr) return out;
  pg::Status s = pg::withDatabase(p, *c, *cr, [&] {
    return pg::dbTool(p, *c, *cr, {}, &out, {std::string(pg::dbcmd::kChecksums)});
  });
  EXPECT_TRUE(s) << s.error().text();
  return out;
}

void stopAll(const pg::Env& env) {
  auto ids = pg::List(env);
  if (!ids) return;
  for (const auto& id : *ids) {
    // A playground that cannot be opened or stopped does not keep the others from being stopped.
    if (auto q = pg::Open(env, id)) (void)pg::stopProcesses(*q);
  }
}

namespace {
unsigned octal(const char* p, size_t n) {
  unsigned v = 0;
  // Ends at the first character that is no octal digit, which is the null or space that closes a
  // field: "0000600" gives 0600. A field that begins with a space gives 0.
  for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + unsigned(p[i] - '0');
  return v;
}
std::string field(const char* p, size_t n) {
  // A name that fills its field has no closing null, so the length must be bounded.
  return std::string(p, strnlen(p, n));
}
}  // namespace

OuterTar readOuterTar(const std::string& path) {
  OuterTar t;
  std::string bytes = readFile(path);
  size_t at = 0;
  for (;;) {
    if (at + 512 > bytes.size()) {
      t.error = "the archive ends without its empty blocks";
      return t;
    }
    const char* h = bytes.data() + at;
    // An empty block marks the end and must be followed by a second one; anything after the two is
    // not looked at.
    if (std::all_of(h, h + 512, [](char ch) { return ch == 0; })) {
      if (at + 1024 > bytes.size() ||
          !std::all_of(h + 512, h + 1024, [](char ch) { return ch == 0; }))
        t.error = "one empty block only";
      return t;
    }
    TarEntry e;
    e.name = field(h, 100);
    e.mode = octal(h + 100, 8);
    e.uid = octal(h + 108, 8);
    e.gid = octal(h + 116, 8);
    size_t size = octal(h + 124, 12);
    e.type = h[156];
    e.magic = std::string(h + 257, 8);
    e.uname = field(h + 265, 32);
    at += 512;
    // In a truncated archive substr returns what is left, and the step below then moves past the
    // end, so the next turn reports the missing empty blocks.
    e.data = bytes.substr(at, size);
    // Data fills whole blocks: 513 bytes advance by 1024, 512 by 512 and 0 by nothing.
    at += (size + 511) / 512 * 512;
    t.entries.push_back(std::move(e));
  }
}

std::string tarHeader(const std::string& name, char type, size_t size, unsigned mode,
                      const std::string& link) {
  std::string h(512, '\0');
  // A name longer than its field is cut to 100 bytes.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a null: 1000 bytes are written as 00000001750.
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 1767261600u);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is in two pieces because "\000" would be read as a single null character.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is defined with its own field counted as eight spaces, so this and the sum must
  // come after the other fields are filled in.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

std::string tarEntry(const std::string& name, const std::string& data, char type, unsigned mode,
                     const std::string& link) {
  std::string out = tarHeader(name, type, data.size(), mode, link) + data;
  // The outer remainder turns a padding of 512 into 0, so data that ends on a block boundary gets
  // none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string tarEnd() {
  return std::string(1024, '\0');
}

std::string gunzipText(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer in place of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<gunzip failed>";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appended before rc is judged, since the last piece arrives together with Z_STREAM_END. Input
    // that breaks off ends the loop with another code and is reported as failed.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<gunzip failed>";
}

std::string gzipText(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so the one call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cut to what deflate wrote; erase never grows the string, where resize
  // would have GCC's -O1 see a growth it cannot bound (stringop-overflow).
  out.erase(std::min<size_t>(z.total_out, out.size()));
  deflateEnd(&z);
  return out;
}

}  // namespace pgtest
