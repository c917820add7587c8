// list/status, start, stop, open and credentials.
#include <cstdio>

#include "cli/commands.h"
#include "cli/status_print.h"
#include "engine/events.h"
#include "engine/lifecycle.h"
#include "engine/proc.h"

namespace pg::cli {

Result<Answer> cmdList(Context& ctx) {
  std::vector<std::string> ids;
  if (!ctx.positional.empty()) {
    ids.push_back(ctx.positional);
  } else {
    auto all = List(ctx.env);
    if (!all) return fail(all.error());
    ids = *all;
  }
  const bool one = !ctx.positional.empty();
  Json list = Json::array();
  Json unreadable = Json::array();
  for (const std::string& id : ids) {
    auto p = Open(ctx.env, id);
    if (!p) return fail(p.error());
    auto s = ReadStatus(*p);
    if (!s) {
      if (one) return fail(s.error());
      // One damaged record must not hide every other playground.
      if (!ctx.json) {
        std::fputs(fmt::format("playground {} cannot be read: {}\n", id, s.error().text()).c_str(),
                   stderr);
      }
      unreadable.push_back(Json{{"id", id}, {"error", s.error().text()}});
      continue;
    }
    ctx.print(statusText(*s));
    list.push_back(toJson(*s));
  }
  Answer answer{{"playgrounds", list}};
  if (!unreadable.empty()) answer["unreadable"] = unreadable;
  return answer;
}

Result<Answer> cmdStart(Context& ctx) {
  if (auto s = Start(*ctx.playground, ctx.has("keep")); !s) return fail(s.error());
  return statusAnswer(ctx, *ctx.playground);
}

namespace {

bool running(const PlaygroundStatus& s) {
  if (s.config.state == "running") return true;
  for (const auto& ps : s.processes) {
    if (ps.alive) return true;
  }
  return false;
}

// Every running playground of the home, one after the other: a failure of
// one does not keep the others running. The first failure's code is the
// command's, once all were tried.
Result<Answer> stopAll(Context& ctx) {
  auto ids = List(ctx.env);
  if (!ids) return fail(ids.error());
  Json stopped = Json::array();
  std::optional<Error> first;
  std::string failures;
  size_t tried = 0;
  for (const std::string& id : *ids) {
    auto p = Open(ctx.env, id);
    if (!p) continue;  // removed meanwhile
    auto st = ReadStatus(*p);
    // A record that says running counts too: stopping it puts it right.
    auto config = p->Config();
    if (st && !running(*st) && !(config && config->state == "running")) continue;
    ++tried;
    Status s = st ? Stop(*p) : Status(fail(st.error()));
    if (!s) {
      if (st) RecordFailure(*p, "stop", s.error());
      failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", id, s.error().text());
      if (!first) first = s.error();
      continue;
    }
    ctx.print(fmt::format("stopped {}\n", id));
    stopped.push_back(id);
  }
  if (first) {
    ExitInfo info = ExitCode(&*first);
    size_t failed = tried - stopped.size();
    return fail(Error::coded(info.code, info.slug,
                             fmt::format("{} of {} running playgrounds did not stop: {}", failed,
                                         tried, failures))
                    .withCause(*first));
  }
  return Answer{{"stopped", stopped}};
}

}  // namespace

Result<Answer> cmdStop(Context& ctx) {
  if (ctx.has("all")) return stopAll(ctx);
  if (auto s = Stop(*ctx.playground); !s) return fail(s.error());
  return statusAnswer(ctx, *ctx.playground);
}

Result<Answer> cmdOpen(Context& ctx) {
  Playground& p = *ctx.playground;
  if (auto s = Start(p, ctx.has("keep")); !s) return fail(s.error());
  auto st = ReadStatus(p);
  if (!st) return fail(st.error());
  std::string address = st->url;
  if (ctx.has("admin")) {
    // Printed, the link goes to the user alone; handed to a browser, it goes
    // through a page only this account can read.
    auto link = ctx.has("print") ? SignInLink(p) : SignInPage(p);
    if (!link) return fail(link.error());
    address = *link;
  }
  if (ctx.has("print")) {
    ctx.print(address + "\n");
    return Answer{{"url", address}};
  }
  if (auto s = OpenInBrowser(address); !s) {
    // The playground runs; only the browser is missing. The address goes to
    // the user's terminal, not into the failure (a sign-in link is a secret
    // and failures are recorded).
    ctx.env.Out(address);
    return fail(s.error().wrap(
        fmt::format("no browser could be opened ({}): open the address above by hand, or use "
                    "--print to print it without opening a browser",
                    s.error().text())));
  }
  return statusAnswer(ctx, p);
}

Result<Answer> cmdCredentials(Context& ctx) {
  Playground& p = *ctx.playground;
  auto cr = p.credentials();
  if (!cr) return fail(cr.error());
  std::string adminUrl;
  bool stopped = false;
  if (auto st = ReadStatus(p)) {
    adminUrl = st->adminUrl;
    stopped = !running(*st);
  }
  ctx.print(fmt::format("address:   {}\nuser name: {}\npassword:  {}\n", adminUrl,
                        cr->admin.username, cr->admin.password));
  if (stopped) {
    ctx.print(fmt::format("playground {} is stopped: {} --cli start {} makes the address answer\n",
                          p.ID, kProgram, p.ID));
  }
  return Answer{
      {"adminUrl", adminUrl}, {"password", cr->admin.password}, {"username", cr->admin.username}};
}

}  // namespace pg::cli
