// The scaffold of the journaled operations; see operation.h.
#include "engine/operation.h"

#include <cerrno>
#include <exception>
#include <vector>

#include "engine/recovery.h"
#include "engine/env.h"
#include "base/fs.h"
#include "engine/proc.h"
#include "engine/web.h"

namespace pg {

Result<Opened> openForOperation(Playground& p, std::string_view action,
                                const OpenOptions& options) {
  auto held = lock(p, action);
  if (!held) return fail(held.error());
  auto c = p.Config();
  if (!c) return fail(c.error());
  // A creation (of a clone or an import too) cut short leaves its database
  // server running; the lock is ours now, so its creator is gone.
  // An operation does not go on beside servers it could not stop.
  if (c->operation && c->operation->name == "create")
    if (auto s = stopProcesses(p); !s) return fail(s.error());
  if (options.check) {
    if (auto s = options.check(*c); !s) return fail(s.error());
  }
  if (options.credentials && options.credentialsFirst) {
    if (auto cr = p.credentials(); !cr) return fail(cr.error());
  }
  if (auto s = recoverOperation(p, *c); !s) return fail(s.error());
  Opened out{std::move(*held), std::move(*c), std::nullopt};
  if (options.credentials) {
    auto cr = p.credentials();
    if (!cr) return fail(cr.error());
    out.credentials = std::move(*cr);
  }
  return out;
}

Result<Allocated> allocatePlayground(const Env& env) {
  const std::string parent = playgroundsDir(env);
  if (auto s = makeDirs(parent, 0700); !s) return fail(s.error());
  Playground p;
  p.env = env;
  for (;;) {
    p.ID = newPlaygroundID(env);
    p.Dir = joinPath(parent, p.ID);
    auto made = makeDirExclusive(p.Dir, 0700);
    if (made && *made) break;
    if (!made) return fail(made.error());
  }
  auto undo = [&](const Error& err) {
    // A folder without a record is no playground: what is left of it is
    // swept with the other leftovers, and the failure to answer is err.
    (void)removeTree(p.Dir);
    return fail(err);
  };
  if (auto s = makeDirs(p.runDir(), 0700); !s) return undo(s.error());
  auto held = lock(p, "create");
  if (!held) return undo(held.error());
  return Allocated{std::move(p), std::move(*held)};
}

Config newPlaygroundRecord(Playground& p, std::string_view name, std::string_view start,
                           std::string_view release, long long sequence,
                           std::string_view firstStep) {
  Config c;
  c.format = 1;
  c.id = p.ID;
  c.name = std::string(name);
  c.start = std::string(start);
  c.release = std::string(release);
  c.sequence = sequence;
  c.created = now();
  c.updated = std::nullopt;
  c.distribution = Platform();
  c.ports = Ports{};
  c.state = state::kCreating;
  c.operation = Operation{ulid("o", 19), "create", now(), std::string(firstStep), "", ""};
  p.lastStep = std::string(firstStep);
  p.lastOperation = c.operation->id;
  return c;
}

std::string restingState(const Playground& p) {
  return p.complete() ? std::string(state::kStopped) : std::string(state::kFailed);
}

void JournalGuard::undoWith(Undo undo) {
  journal_ = c_.operation;
  undo_ = std::move(undo);
}

std::unexpected<Error> JournalGuard::failWith(const Error& err) {
  return fail(abandon(err));
}

JournalGuard::~JournalGuard() {
  // An early return answers a failure of its own; what the failure path
  // meets on the way is said by abandon. A guard that goes while an
  // exception unwinds must not throw another one.
  if (armed_) {
    try {
      (void)abandon(Error::plain("the operation ended early"));
    } catch (...) {
    }
  }
}

namespace {

// A step of the failure path that throws, as a library can, is one more
// failure of it: the path goes on, so that the servers are stopped and the
// record tells of the failure whatever one step met. Left to propagate,
// the exception would leave the journal open behind a playground whose
// operation has ended.
template <class F>
Status shielded(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const std::exception& e) {
    return fail(Error::plain(e.what()));
  } catch (...) {
    return fail(Error::plain("an unexpected fault"));
  }
}

}  // namespace

Error JournalGuard::abandon(const Error& err) {
  if (!armed_) return err;
  armed_ = false;
  // What fails on the way out is said and kept below the operation's own
  // failure, which stays the answer: servers that may still run and a
  // record that does not tell of the failure are what the user must hear.
  std::vector<Error> later;
  auto note = [&](Error e) {
    (void)shielded([&] {
      p_.sayLine(e.text());
      return ok();
    });
    later.push_back(std::move(e));
  };
  if (auto s = shielded([&] { return stopProcesses(p_); }); !s)
    note(s.error().wrapf("servers of playground {} may still run", p_.ID));
  // With its servers goes the port the operation held for its web server:
  // a long-lived process (the window) would keep it bound, and the next
  // start from elsewhere would find it taken and move the playground.
  releasePort(p_);
  auto save = [&](const Config& record) {
    if (auto s = shielded([&] { return p_.saveConfig(record); }); !s)
      note(s.error().wrapf("could not record the failure of playground {}", p_.ID));
  };
  auto answer = [&](Error e) {
    for (const Error& l : later) e = e.alongside(l);
    return e;
  };
  if (!undo_) {
    c_.operation.reset();
    c_.state = state::kFailed;
    save(c_);
    return answer(err);
  }
  Status back = shielded([&] { return undo_->putBack(); });
  Config record = undo_->before;
  if (back) {
    record.operation.reset();
    record.state = restingState(p_);
  } else {
    record.operation = undo_->keepCurrentJournal ? c_.operation : journal_;
    record.state = state::kFailed;
  }
  save(record);
  if (back || !undo_->keepCurrentJournal) c_ = std::move(record);
  Error answered = err;
  try {
    answered = undo_->failure(err, back);
  } catch (...) {
    // The operation's own failure stays the answer.
  }
  return answer(std::move(answered));
}

}  // namespace pg
