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

#include "engine/disk.h"
#include "engine/fs.h"
#include "engine/json.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void Lock::release() {
  if (path_.empty()) return;
  (void)platform::removeFile(path_);
  path_.clear();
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
};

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
  (void)platform::removeFile(path);
}

}  // namespace

Result<Lock> lock(Playground& p, std::string_view action) {
  std::string run = p.runDir();
  if (auto s = makeDirs(run, 0700); !s) return fail(s.error());
  auto [pid, started] = selfIdentity();
  std::string lockPath = p.lockPath();
  std::string text = encodeRecord(lockInfo(p, pid, started, action));

  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string unique = fmt::format("{}/lock.{}.{}", run, pid, random(10, kIDAlphabet));
    Error failed;
    bool held = false;  // run/lock exists: check its holder below
    if (auto s = platform::writeNewFile(unique, text, 0600, false); !s) {
      failed = s.error();
    } else {
      Status linked = platform::linkFile(unique, lockPath);
      int e = linked ? 0 : linked.error().sysErrno();
      (void)platform::removeFile(unique);
      if (linked) {
        Lock taken(lockPath);
        debugThrow(action);
        return taken;
      }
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

void step(Playground& p, Config& c, std::string_view name, Playground::Flush flush) {
  p.lastStep = std::string(name);
  if (c.operation) c.operation->step = std::string(name);
  (void)p.saveConfig(c, flush);
  debugThrow(name);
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
  (void)platform::replaceFileWithZeros(path + ".tmp", path, 2 * 1024 * 1024, 0600);
}

}  // namespace pg
