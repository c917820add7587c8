// The playground lock and the operation journal.
//
// Taking the lock: the complete lockInfo record is written to a file of a
// unique name in run/, which is then link()ed to run/lock. link() fails
// atomically when run/lock exists, and a reader never finds run/lock empty
// or half written: an unreadable lock is therefore really a damaged one.
// Neither the record nor the link is flushed to the disk: a lock means
// something only while its holder runs, and a power loss ends the holder;
// the lock it leaves (whole, empty or gone) is stale either way and is
// removed by the next taker.
// A lock whose holder no longer runs with the recorded start identity is
// removed, but only if run/lock is still the very file that was judged stale
// (same inode), so that two processes clearing the same stale lock at once do
// not remove the fresh lock one of them has just taken.
#include "engine/lock.h"

#include <cerrno>
#include <climits>
#include <optional>

#include "engine/disk.h"
#include "base/fs.h"
#include "base/json.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::exchange(o.path_, {});
    named_ = std::exchange(o.named_, {});
  }
  return *this;
}

void Lock::release() {
  if (path_.empty()) return;
  // A lock left behind is stale to the next taker.
  (void)platform::removeFile(path_);
  // As is its name file.
  if (!named_.empty()) (void)platform::removeFile(named_);
  path_.clear();
  named_.clear();
}

namespace {

Json lockInfo(const Playground& p, int pid, const std::string& started, std::string_view action) {
  Json j = Json::object();
  j["owner"] = launcherID(p.env);
  j["pid"] = pid;
  j["started"] = started;
  j["action"] = action;
  return j;
}

struct Holder {
  bool gone = false;      // run/lock vanished meanwhile
  bool readable = false;  // parsed, with a pid
  long long pid = 0;
  std::string started;
  std::string action;
  platform::FileInfo file;  // which file was read; all zero when unknown
  std::string named;        // the run/ file that names the holder, if any
};

std::string hexOf(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += kDigits[ch >> 4];
    out += kDigits[ch & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// An empty lock taken on a full disk: its holder is in the name of the run/
// file linked to the same inode.
void holderFromName(const std::string& run, Holder& h) {
  auto names = listDir(run);
  if (!names) return;
  for (const auto& n : *names) {
    if (!n.starts_with(kHeldPrefix)) continue;
    std::string_view rest = std::string_view(n).substr(kHeldPrefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    std::optional<uint64_t> pid;
    if (std::string_view digits = rest.substr(0, dot);
        !digits.empty() && digits.size() < 10 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos)
      pid = std::stoull(std::string(digits));
    auto started = unhex(rest.substr(dot + 1));
    auto st = platform::fileInfo(run + "/" + n, false);
    if (!pid || *pid == 0 || !started || !st || !st->sameFile(h.file)) continue;
    h.pid = static_cast<long long>(*pid);
    h.started = *started;
    h.action = "delete";
    h.named = run + "/" + n;
    h.readable = true;
    return;
  }
}

Holder readHolder(const std::string& path) {
  Holder h;
  // Our locks are regular files. Anything else found there (a link, a pipe
  // that would block the open, a socket) is unreadable and, being judged by
  // its own inode, can still be removed.
  std::string text;
  Status read = platform::readFileChunks(
      path, {.followLink = false},
      [&](std::string_view chunk) {
        text.append(chunk);
        return true;
      },
      &h.file);
  if (!read && h.file.inode == 0) {
    if (read.error().sysErrno() == ENOENT) {
      h.gone = true;
    } else if (auto st = platform::fileInfo(path, false)) {
      h.file = *st;
    } else {
      h.gone = st.error().sysErrno() == ENOENT;
    }
    return h;
  }
  if (text.empty()) {
    holderFromName(dirName(path), h);
    return h;
  }
  auto j = parseJSON(text, path);
  if (!j || !j->is_object()) return h;
  if (!getInt(*j, "pid", h.pid) || !getString(*j, "started", h.started) ||
      !getString(*j, "action", h.action)) {
    return h;
  }
  h.readable = h.pid != 0;
  return h;
}

// Removes run/lock if it is still the file that was read.
void removeIfSame(const std::string& path, const Holder& h) {
  auto st = platform::fileInfo(path, false);
  if (!st || !st->sameFile(h.file)) return;
  // A lock that stays is looked at again by the next attempt.
  (void)platform::removeFile(path);
  // As is its name file.
  if (!h.named.empty()) (void)platform::removeFile(h.named);
}

bool noRoom(const Error& e) {
  return e.sysErrno() == ENOSPC || e.sysErrno() == EDQUOT;
}

}  // namespace

Result<Lock> lock(Playground& p, std::string_view action) {
  std::string run = p.runDir();
  if (auto s = makeDirs(run, 0700); !s) return fail(s.error());
  auto [pid, started] = selfIdentity();
  std::string lockPath = p.lockPath();
  std::string text = encodeRecord(lockInfo(p, pid, started, action));

  // A delete must work on a full disk, where not even the lock's record
  // fits: its holder is then told by the name of an empty file (names take
  // no data blocks), linked as run/lock like the record would be.
  bool byName = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string unique =
        byName ? fmt::format("{}/{}{}.{}", run, kHeldPrefix, pid, hexOf(started))
               : fmt::format("{}/lock.{}.{}", run, pid, random(10, kIDAlphabet));
    Error failed;
    bool held = false;  // run/lock exists: check its holder below
    Status written = platform::writeNewFile(unique, byName ? "" : text, 0600, false);
    if (!written && !byName && action == "delete" && noRoom(written.error())) {
      byName = true;
      --attempt;
      continue;
    }
    if (!written) {
      failed = written.error();
    } else {
      Status linked = platform::linkFile(unique, lockPath);
      int e = linked ? 0 : linked.error().sysErrno();
      if (linked) {
        // The lock is taken; the unique name left is swept with run/.
        if (!byName) (void)platform::removeFile(unique);
        Lock taken = byName ? Lock(lockPath, unique) : Lock(lockPath);
        debugThrow(action);
        return taken;
      }
      // Swept with run/ when it stays.
      (void)platform::removeFile(unique);
      if (e == EEXIST) {
        held = true;
      } else if (e == ENOENT) {
        continue;  // the unique file was swept away meanwhile; try again
      } else {
        failed = fromErrno(e, "create {}", lockPath);
      }
    }

    if (!held) {
      // On a full disk the reserve gives the stop room for its lock.
      if (action == "stop" && platform::removeFile(p.reservePath())) continue;
      return fail(failed);
    }

    Holder h = readHolder(lockPath);
    if (h.gone) continue;
    if (!h.readable) {
      p.say("removed an unreadable stale lock");
    } else {
      Identity id = h.pid > 0 && h.pid <= INT_MAX ? identify(static_cast<int>(h.pid)) : Identity{};
      if (id.found && id.started == h.started) {
        return fail(errs::busyLock(p.ID, h.action, static_cast<long>(h.pid)));
      }
      p.say("removed the stale lock of an interrupted {} (supervisor pid {} no longer runs)",
            quote(h.action), h.pid);
    }
    removeIfSame(lockPath, h);
  }
  return fail(errorf("could not lock playground {}", p.ID));
}

Status begin(Playground& p, Config& c, std::string_view name, std::string_view state,
             Playground::Flush flush, std::string_view firstStep) {
  Operation op;
  op.id = ulid("o", 19);
  op.name = std::string(name);
  op.started = now();
  op.step = std::string(firstStep);
  p.lastStep = std::string(firstStep);
  p.lastOperation = op.id;
  c.operation = std::move(op);
  c.state = std::string(state);
  return p.saveConfig(c, flush);
}

Status step(Playground& p, Config& c, std::string_view name, Playground::Flush flush) {
  p.lastStep = std::string(name);
  if (c.operation) c.operation->step = std::string(name);
  if (auto s = p.saveConfig(c, flush); !s)
    return fail(
        s.error().wrapf("could not record the step {} of playground {}", quote(name), p.ID));
  debugThrow(name);
  return ok();
}

Status finish(Playground& p, Config& c, std::string_view state, Playground::Flush flush) {
  c.operation.reset();
  c.state = std::string(state);
  return p.saveConfig(c, flush);
}

void reserve(const Playground& p) {
  // A run/ file like the others (a stop empties run/, a start writes it
  // anew): it is not flushed, since after a power loss nothing runs that a
  // stop would need room for. Its blocks are allocated, not written, where
  // the file system can: they hold the space all the same, and the next
  // flush of a record does not have to write 2 MiB of zeros first.
  const std::string path = p.reservePath();
  // Without the reserve a stop on a full disk gives up its lock instead.
  (void)platform::replaceFileWithZeros(path + ".tmp", path, 2 * 1024 * 1024, 0600);
}

}  // namespace pg
