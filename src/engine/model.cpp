/*
 * Converts playground and credentials records to and from JSON, opens and lists playgrounds by
 * their folders, and makes identifiers, times and passwords. Writing copies members straight
 * across; reading stops at the first member that cannot be taken, so a caller gets a filled struct
 * or an error. Open returns a handle once the record file is known to exist, and the handle's
 * methods go back to the disk on each call instead of keeping the record in memory. Identifiers
 * and passwords draw on random(), which maps the platform's random bytes onto a given alphabet.
 */
#include "engine/model.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include "base/json.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "engine/platform/platform.h"

namespace pg {

// ---------------------------------------------------------------------------
// Records

Json toJson(const Ports& p) {
  Json j = Json::object();
  j["web"] = p.web;
  // An unset database port is written as null, while an unset PHP port leaves its member out;
  // optIntMember reads both forms back as no value.
  j["db"] = p.db ? Json(*p.db) : Json(nullptr);
  if (p.php) j["php"] = *p.php;
  return j;
}

Json toJson(const Operation& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["name"] = o.name;
  j["started"] = o.started;
  j["step"] = o.step;
  if (!o.backup.empty()) j["backup"] = o.backup;
  if (!o.aside.empty()) j["aside"] = o.aside;
  return j;
}

Json toJson(const Config& c) {
  Json j = Json::object();
  j["format"] = c.format;
  j["id"] = c.id;
  j["name"] = c.name;
  j["start"] = c.start;
  j["release"] = c.release;
  j["sequence"] = c.sequence;
  j["created"] = c.created;
  j["updated"] = c.updated ? Json(*c.updated) : Json(nullptr);
  j["distribution"] = c.distribution;
  j["ports"] = toJson(c.ports);
  j["state"] = c.state;
  j["operation"] = c.operation ? toJson(*c.operation) : Json(nullptr);
  return j;
}

Json toJson(const Credentials& c) {
  Json j = Json::object();
  j["format"] = c.format;
  Json admin = Json::object();
  admin["username"] = c.admin.username;
  admin["password"] = c.admin.password;
  admin["email"] = c.admin.email;
  j["admin"] = admin;
  Json db = Json::object();
  db["name"] = c.database.name;
  db["user"] = c.database.user;
  db["password"] = c.database.password;
  db["rootPassword"] = c.database.rootPassword;
  j["database"] = db;
  j["joomlaSecret"] = c.joomlaSecret;
  j["signInKey"] = c.signInKey;
  return j;
}

namespace {
// Returns from the enclosing function on failure, so it serves functions that return a Status as
// well as those that return a Result. The do/while makes it a single statement that takes its own
// semicolon.
#define PG_TRY(expr)             \
  do {                           \
    if (auto s_ = (expr); !s_) { \
      return fail(s_.error());   \
    }                            \
  } while (0)

[[nodiscard]] Status intMember(const Json& j, const char* key, int& out) {
  // Starts from the caller's value, so that a default survives a getInt that leaves v alone.
  long long v = out;
  PG_TRY(getInt(j, key, v));
  // A value that does not fit is refused rather than cut to another number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return fail(errorf("member {} is out of range", key));
  }
  // Fits by now. Without the check above, a port of 4294967376 would be cut to 80 in a 32-bit int.
  out = static_cast<int>(v);
  return ok();
}

[[nodiscard]] Status optIntMember(const Json& j, const char* key, std::optional<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return ok();
  }
  int v = 0;
  PG_TRY(intMember(j, key, v));
  out = v;
  return ok();
}

// Leaves out null, without an error, for a member that is missing or null; the caller then skips
// its block and keeps the struct's defaults. Otherwise out points into j and is valid only as long
// as j is.
[[nodiscard]] Status objectMember(const Json& j, const char* key, const Json*& out) {
  out = nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_object()) return fail(errorf("member {} is not an object", key));
  out = &*it;
  return ok();
}
}  // namespace

Result<Config> configFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("playground record is not an object"));
  Config c;
  // Drops the state a new Config starts with, so that it cannot stand in for one the record lacks.
  c.state.clear();
  PG_TRY(intMember(j, "format", c.format));
  PG_TRY(getString(j, "id", c.id));
  PG_TRY(getString(j, "name", c.name));
  PG_TRY(getString(j, "start", c.start));
  PG_TRY(getString(j, "release", c.release));
  PG_TRY(getInt(j, "sequence", c.sequence));
  PG_TRY(getString(j, "created", c.created));
  std::string updated;
  // Tested before reading, because null is a legal value here: toJson writes it for a playground
  // without an update time.
  if (auto it = j.find("updated"); it != j.end() && !it->is_null()) {
    PG_TRY(getString(j, "updated", updated));
    c.updated = updated;
  }
  PG_TRY(getString(j, "distribution", c.distribution));
  const Json* ports = nullptr;
  PG_TRY(objectMember(j, "ports", ports));
  if (ports) {
    PG_TRY(intMember(*ports, "web", c.ports.web));
    PG_TRY(optIntMember(*ports, "db", c.ports.db));
    PG_TRY(optIntMember(*ports, "php", c.ports.php));
  }
  PG_TRY(getString(j, "state", c.state));
  const Json* op = nullptr;
  PG_TRY(objectMember(j, "operation", op));
  if (op) {
    Operation o;
    PG_TRY(getString(*op, "id", o.id));
    PG_TRY(getString(*op, "name", o.name));
    PG_TRY(getString(*op, "started", o.started));
    PG_TRY(getString(*op, "step", o.step));
    PG_TRY(getString(*op, "backup", o.backup));
    PG_TRY(getString(*op, "aside", o.aside));
    c.operation = o;
  }
  return c;
}

Result<Credentials> credentialsFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("credentials record is not an object"));
  Credentials c;
  PG_TRY(intMember(j, "format", c.format));
  const Json* admin = nullptr;
  PG_TRY(objectMember(j, "admin", admin));
  if (admin) {
    PG_TRY(getString(*admin, "username", c.admin.username));
    PG_TRY(getString(*admin, "password", c.admin.password));
    PG_TRY(getString(*admin, "email", c.admin.email));
  }
  const Json* db = nullptr;
  PG_TRY(objectMember(j, "database", db));
  if (db) {
    PG_TRY(getString(*db, "name", c.database.name));
    PG_TRY(getString(*db, "user", c.database.user));
    PG_TRY(getString(*db, "password", c.database.password));
    PG_TRY(getString(*db, "rootPassword", c.database.rootPassword));
  }
  PG_TRY(getString(j, "joomlaSecret", c.joomlaSecret));
  PG_TRY(getString(j, "signInKey", c.signInKey));
  // Every member is needed by some operation; one that is missing would
  // otherwise surface much later, as a database that never lets PHP in.
  const std::pair<const char*, const std::string*> needed[] = {
      {"admin.username", &c.admin.username},
      {"admin.password", &c.admin.password},
      {"database.name", &c.database.name},
      {"database.user", &c.database.user},
      {"database.password", &c.database.password},
      {"database.rootPassword", &c.database.rootPassword},
      {"joomlaSecret", &c.joomlaSecret},
      {"signInKey", &c.signInKey},
  };
  // The first empty value ends the read, and its dotted name tells the user which member to look
  // at.
  for (const auto& [name, value] : needed) {
    if (value->empty()) return fail(errorf("member {} is missing or empty", name));
  }
  return c;
}

// ---------------------------------------------------------------------------
// The opened playground

Result<Config> Playground::Config() const {
  auto j = readJSON(configPath());
  if (!j) return fail(j.error());
  auto c = configFromJson(*j);
  // configFromJson knows members but not files, so the path is added here; an error from readJSON
  // is passed on as it came.
  if (!c) return fail(c.error().wrapf("{}", configPath()));
  return c;
}

// The type is spelled pg::Config because plain Config means the method of that name inside
// Playground. Flush::kWhole suits a record whose latest change may be lost in a power failure,
// such as a start's journal; other saves go through writeJSON. The file mode is 0600 either way.
Status Playground::saveConfig(const pg::Config& c, Flush flush) const {
  if (flush == Flush::kWhole) return writeFileWhole(configPath(), encodeRecord(toJson(c)), 0600);
  return writeJSON(configPath(), toJson(c), 0600);
}

Result<Credentials> Playground::credentials() const {
  auto j = readJSON(credentialsPath());
  if (!j) return fail(j.error());
  auto c = credentialsFromJson(*j);
  if (!c) {
    return fail(c.error().wrapf("{}", credentialsPath()));
  }
  return c;
}

bool Playground::complete() const {
  // Tests that the marker file exists and does not read what it says.
  return pathExists(siteDir() + "/.corvane-release");
}

void Playground::sayLine(const std::string& line) const {
  // The listener, when there is one, gets the bare line; the log gets it with the time in front.
  if (env.Out) env.Out(line);
  // The line was said; a log that cannot take it must not fail the operation.
  (void)platform::appendOnce(log("launcher"), now() + " " + line + "\n");
}

// ---------------------------------------------------------------------------
// Identifiers and the home folder

bool validID(std::string_view id) {
  // The prefix of three and ten characters of kIDAlphabet make 13. The length is tested first, so
  // substr(3) below cannot be out of range. Open and List apply this test before they build a path
  // from the name.
  if (id.size() != 13 || id.substr(0, 3) != "pg-") return false;
  for (char c : id.substr(3)) {
    if (kIDAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string playgroundsDir(const Env& env) {
  return joinPath(env.Home, "playgrounds");
}

std::string newPlaygroundID(const Env& env) {
  for (;;) {
    std::string id = "pg-" + random(10, kIDAlphabet);
    // Nothing is reserved here: an id counts as taken once something of that name exists in the
    // playgrounds folder.
    if (!pathExists(joinPath(playgroundsDir(env), id))) return id;
  }
}

Result<Playground> Open(const Env& env, std::string_view idIn) {
  std::string id(idIn);
  if (id.empty()) {
    // An empty id means the playground last remembered. A missing or unreadable launcher.json is
    // treated like one without a name, and a remembered id passes the same checks below as a given
    // one, so a playground deleted since is reported as unknown.
    if (auto j = readJSON(joinPath(env.Home, "launcher.json")); j && j->is_object()) {
      std::string last;
      if (getString(*j, "lastPlayground", last)) id = last;
    }
    if (id.empty()) return fail(errs::noPlaygroundNamed());
  }
  if (!validID(id)) return fail(errs::unknownPlayground(id));
  std::string dir = joinPath(playgroundsDir(env), id);
  if (!pathExists(dir + "/playground.json")) return fail(errs::unknownPlayground(id));
  Playground p;
  // A copy: what the caller later changes in its own env, a listener for instance, does not reach
  // this playground.
  p.env = env;
  p.ID = id;
  p.Dir = dir;
  return p;
}

Result<std::vector<std::string>> List(const Env& env) {
  std::string dir = playgroundsDir(env);
  auto names = listDir(dir);
  if (!names) {
    // Before a first playground is made there is no folder, which is an empty list and not a
    // failure.
    if (names.error().sysErrno() == ENOENT) return std::vector<std::string>{};
    return fail(fromErrno(names.error().sysErrno(), "open {}", dir));
  }
  std::vector<std::string> ids;
  for (auto& name : *names) {
    // The same two tests as in Open, so stray files and folders without a record are left out.
    if (validID(name) && pathExists(dir + "/" + name + "/playground.json")) ids.push_back(name);
  }
  return ids;
}

void remember(const Env& env, std::string_view id) {
  // Every start remembers its playground; the record is written (and
  // flushed) only when it names another one.
  if (auto known = readJSON(joinPath(env.Home, "launcher.json")); known && known->is_object()) {
    std::string last;
    long long format = 0;
    // The size of 2 means exactly the members written below; a record with a third one is written
    // anew without it.
    if (getInt(*known, "format", format) && format == 1 && getString(*known, "lastPlayground", last) &&
        last == id && known->size() == 2) {
      // Made when missing; an installation without it still works.
      (void)launcherID(env);
      return;
    }
  }
  Json j = Json::object();
  j["format"] = 1;
  j["lastPlayground"] = std::string(id);
  // A convenience for the next run, never the operation's failure.
  (void)writeJSON(joinPath(env.Home, "launcher.json"), j, 0600);
  // Made when missing; an installation without it still works.
  (void)launcherID(env);
}

std::string launcherID(const Env& env) {
  std::string path = joinPath(env.Home, "launcher-id");
  // The file holds 32 characters and a line feed, 33 bytes; cutting at 32 drops the line feed. A
  // shorter file, such as an empty one, is replaced by a new identifier.
  if (auto text = readFile(path); text && text->size() >= 32) return text->substr(0, 32);
  std::string id = random(32, kHexDigits);
  // The write below fails and the identifier is made anew next time.
  (void)makeDirs(env.Home, 0700);
  // This run uses the identifier all the same.
  (void)writeFileAtomic(path, id + "\n", 0600);
  return id;
}

// ---------------------------------------------------------------------------
// Time and generated text

std::string nowFormatted(const char* layout) {
  return formatTime(std::time(nullptr), layout);
}

std::string now() {
  return nowFormatted("%Y-%m-%dT%H:%M:%SZ");
}

std::string random(int n, std::string_view alphabet) {
  std::string out;
  if (n <= 0 || alphabet.empty()) return out;
  size_t len = alphabet.size();
  // With 62 letters the limit is 62 * 4 = 248: bytes 248 to 255 are thrown away, or the first
  // eight letters would come from five byte values each and the others from four. With 16 or 32
  // letters the limit is 256 and no byte is lost. An alphabet must not exceed 256 characters,
  // since the limit would be 0 and the loop below would not end.
  size_t limit = len * (256 / len);  // bytes at or above this would bias the result
  unsigned char buf[256];
  size_t have = 0, pos = 0;
  while (static_cast<int>(out.size()) < n) {
    // Both start at 0, so the first pass fills the buffer, and it is filled again after 256 bytes.
    if (pos == have) {
      platform::randomBytes(buf, sizeof buf);
      have = sizeof buf;
      pos = 0;
    }
    unsigned char b = buf[pos++];
    if (b < limit) out.push_back(alphabet[b % len]);
  }
  return out;
}

std::string password(int n) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    // A password lacking a class of character is drawn again as a whole; putting the missing one
    // in at a chosen place would make that place easier to guess. n must be at least 3, since
    // fewer characters cannot cover the three classes and the loop would not end.
    std::string p = random(n, kLetters);
    bool upper = false, lower = false, digit = false;
    for (char c : p) {
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      digit |= c >= '0' && c <= '9';
    }
    if (upper && lower && digit) return p;
  }
}

std::string ulid(std::string_view prefix, int length) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string out(prefix);
  uint64_t t = static_cast<uint64_t>(ms);
  // Ten digits of 5 bits, the highest first, hold the low 50 bits of the milliseconds. A time of
  // 70 is 2 * 32 + 6, so it ends in the characters at index 2 and 6. The mask of 31 needs an
  // alphabet of at least 32 characters.
  for (int i = 9; i >= 0; --i) out.push_back(kIDAlphabet[(t >> (5 * i)) & 31]);
  // length does not count the prefix: ulid("o", 19) gives 1 + 10 + 9 = 20 characters. Below 10 the
  // random part is empty and the ten time digits remain.
  out += random(length - 10, kIDAlphabet);
  return out;
}

}  // namespace pg
