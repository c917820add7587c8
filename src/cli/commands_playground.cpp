// list/status, start, stop, open and credentials.
#include <cstdio>

#include "cli/commands.h"
#include "cli/status_print.h"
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

Result<Answer> cmdStop(Context& ctx) {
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
  if (auto s = OpenInBrowser(address); !s) return fail(s.error());
  return statusAnswer(ctx, p);
}

Result<Answer> cmdCredentials(Context& ctx) {
  Playground& p = *ctx.playground;
  auto cr = p.credentials();
  if (!cr) return fail(cr.error());
  std::string adminUrl;
  if (auto st = ReadStatus(p)) adminUrl = st->adminUrl;
  ctx.print(fmt::format("address:   {}\nuser name: {}\npassword:  {}\n", adminUrl,
                        cr->admin.username, cr->admin.password));
  return Answer{
      {"adminUrl", adminUrl}, {"password", cr->admin.password}, {"username", cr->admin.username}};
}

}  // namespace pg::cli
