// Start, stop, status and the one-time sign-in link of a playground.
//
// Start and Stop hold the playground's lock for their whole run and write
// the state into the record; status and the sign-in link only read.
//
// Sign-in tickets live in private/signin/<ticket>.json (mode 0600) holding
// {"expires":"YYYY-MM-DDTHH:MM:SSZ"} and a line feed. The link carries the
// ticket and its HMAC-SHA-256 under the playground's sign-in key; the site
// accepts a ticket once, within 60 s.
#pragma once

#include <string>
#include <vector>

#include "engine/errors.h"
#include "base/json_fwd.h"
#include "engine/model.h"
#include "engine/proc.h"

namespace pg {

// The status answer: the record's members, then the addresses, the folder
// and the recorded processes (web, php, db; only those with a record).
struct PlaygroundStatus {
  pg::Config config;
  std::string url;
  std::string adminUrl;
  std::string directory;
  std::vector<ProcessStatus> processes;
};
Json toJson(const PlaygroundStatus& s);

// Starts the playground (recovering an interrupted operation first).
// `keep` starts a playground of another release as it is.
[[nodiscard]] Status Start(Playground& p, bool keep);
// Stops the playground's processes and records "stopped".
[[nodiscard]] Status Stop(Playground& p);
// Reads the status without taking the lock. A record saying "running" with
// fewer than three live processes is reported as "failed".
[[nodiscard]] Result<PlaygroundStatus> ReadStatus(const Playground& p);
// A fresh one-time link that opens the administration signed in.
[[nodiscard]] Result<std::string> SignInLink(const Playground& p);
// The file:// address of a page (mode 0600, in private/signin) that sends the
// browser on to a fresh sign-in link. A browser is opened with this rather
// than the link: a program's arguments are readable by every account of the
// machine, and the link would sign any of them in. The next start removes
// the page, and the next link a page older than two minutes.
[[nodiscard]] Result<std::string> SignInPage(const Playground& p);
// The address of the site's own problem-report page: the playground runs
// and its site carries the feedback app. Empty when it cannot show one (the
// caller then sends the user to the maker's form).
std::string ReportPage(const Playground& p);

}  // namespace pg
