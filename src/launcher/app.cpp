// The launcher application object: the busy map, the actions, quitting and
// the watcher. See app.h for the shape; this file keeps the rules of when an
// action may run, what it answers, and which failures are recorded.
#include "launcher/app.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/backup.h"
#include "engine/bundle.h"
#include "engine/clone.h"
#include "engine/create.h"
#include "engine/diagnostics.h"
#include "engine/env.h"
#include "engine/events.h"
#include "engine/export.h"
#include "engine/import.h"
#include "engine/lifecycle.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/update.h"

#include <fmt/ranges.h>

namespace pg::launcher {

namespace {

// Two texts for the same state: on() answers kMovedAction when an action is refused, while
// Overview puts kMovedProblem into its problem field.
constexpr std::string_view kMovedAction =
    "the application was moved or removed while it ran: quit it and open it again";
constexpr std::string_view kMovedProblem =
    "The application was moved or removed while it ran. Every playground was stopped; nothing "
    "was lost. Quit and open the application again.";
// Sent along with each successful export, whatever the playground holds, because the copied
// settings are not inspected here.
constexpr std::string_view kExportWarning =
    "Tables of apps and settings of extensions you installed yourself are copied unchanged; do "
    "not hand an export to others if they hold real data or keys.";
// How many skipped files the page lists; the count covers all of them.
constexpr size_t kSkippedShown = 20;
// Import adds it only when code was really installed: at least one installed extension, or
// InstalledFolders above 0.
constexpr std::string_view kTrustWarning =
    "WARNING (--trust-code): code from the export file was installed and runs under your account";
// The maker's problem-report form, opened when the playground cannot show
// its own report page.
constexpr std::string_view kReportForm = "https://feedback.corvane.com/new";

// A dialog's failure reaches the page as its message alone, without a code.
Answer dialogFailed(const Error& err) {
  Answer a;
  a.message = err.text();
  return a;
}

// The answer of the dialog methods while no host is set. Like dialogFailed it carries a message
// and no code, so toJson leaves "code" and "error" out.
Answer noWindowDialog() {
  Answer a;
  a.message = "no window";
  return a;
}

}  // namespace

// ---- records ------------------------------------------------------------------

Answer Answer::success(Json data) {
  Answer a;
  a.ok = true;
  a.data = std::move(data);
  return a;
}

Answer Answer::failed(const Error& err) {
  ExitInfo info = ExitCode(&err);
  Answer a;
  a.code = info.code;
  a.error = info.slug;
  a.message = info.err.text();
  return a;
}

// Fields without content are left out instead of being sent empty, so the receiver must read a
// missing key as "none". Data is independent of ok: a failed DeleteAll or Quit also carries a
// list.
Json toJson(const Answer& a) {
  Json j = Json::object();
  j["ok"] = a.ok;
  if (a.code != 0) j["code"] = a.code;
  if (!a.error.empty()) j["error"] = a.error;
  if (!a.message.empty()) j["message"] = a.message;
  if (!a.data.is_null()) j["data"] = a.data;
  return j;
}

// Indent -1 gives one compact line. The replace handler matters because paths and names can hold
// bytes that are not UTF-8: the library's default handler throws on them, while this one puts a
// replacement character in their place.
std::string pageText(const Json& record) {
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json toJson(const Backup& b) {
  return Json{{"name", b.name},
              {"created", b.created},
              {"reason", b.reason},
              {"release", b.release},
              {"size", b.size}};
}

// Each key is written for each item, a damaged one included, so the reader needs no test for
// missing keys; backups is an empty list when there are none.
Json toJson(const Item& i) {
  Json backups = Json::array();
  for (const auto& b : i.backups) backups.push_back(toJson(b));
  return Json{
      {"id", i.id},           {"name", i.name}, {"state", i.state}, {"start", i.start},
      {"release", i.release}, {"url", i.url},   {"busy", i.busy},   {"needsUpdate", i.needsUpdate},
      {"canUpdate", i.canUpdate}, {"created", i.created}, {"damaged", i.damaged}, {"backups", backups}};
}

Json toJson(const Overview& o) {
  Json list = Json::array();
  for (const auto& i : o.playgrounds) list.push_back(toJson(i));
  return Json{{"release", o.release},
              {"problem", o.problem},
              {"home", o.home},
              {"moved", o.moved},
              {"playgrounds", list}};
}

// A Json that nothing was pushed to is null, not an empty list. The is_array test turns that into
// [], so the page can loop over "removed" in either case.
Json toJson(const Exported& e) {
  return Json{{"file", e.file},
              {"removed", e.removed.is_array() ? e.removed : Json::array()},
              {"copiedAsIs", e.copiedAsIs},
              {"warning", e.warning}};
}

// skippedFiles is the shortened list and skippedCount the full number, so the two may differ. An
// untouched, null skippedFiles is sent as [].
Json toJson(const Imported& i) {
  return Json{{"id", i.id},
              {"blocked", i.blocked},
              {"skippedFiles", i.skippedFiles.is_array() ? i.skippedFiles : Json::array()},
              {"skippedCount", i.skippedCount},
              {"skippedExtensions", i.skippedExtensions},
              {"installedExtensions", i.installedExtensions},
              {"warning", i.warning}};
}

// Has no fraction: envFor adds that key itself once a fraction is known.
Json toJson(const Progress& p) {
  return Json{{"playground", p.playground}, {"line", p.line}};
}

Json toJson(const SignIn& s) {
  return Json{{"address", s.address}, {"username", s.username}, {"password", s.password}};
}

// ---- the object -----------------------------------------------------------------

namespace {
// How many actions may run at once; a burst of calls waits its turn instead
// of making threads.
constexpr size_t kActionWorkers = 4;
// How long quitting waits for the actions it cancelled to reach a safe
// point, and how often it says which it still waits for.
constexpr auto kQuiesceLimit = std::chrono::minutes(2);
constexpr auto kQuiesceReport = std::chrono::seconds(3);
constexpr std::string_view kQuittingLine = "Stopping the playgrounds, then quitting …";
// Used in two places: by on() when a claim is refused without naming a busy action, and by Submit
// when the runner takes no more jobs.
constexpr std::string_view kQuittingRefusal =
    "the application is quitting: no new action starts";

Answer faulted(std::string_view what, const std::string& message) {
  return Answer::failed(Error::plain(fmt::format("{} failed: {}", what, message)));
}
}  // namespace

// The runner is given a callback that emits "changed", so the busy map's changes reach the page
// without the actions having to say so. The callback holds this, hence it must not run after the
// App is gone.
App::App(std::string root, std::string home, Host* host)
    : Root(std::move(root)),
      Home(std::move(home)),
      host_(host),
      runner_(kActionWorkers, [this] { emit("changed"); }) {}

// The other methods load the pointer once into a local and test that, so a change made meanwhile
// cannot turn it null between test and call. The host itself must still outlive a call already
// under way.
void App::setHost(Host* host) {
  host_.store(host);
}

std::map<std::string, std::string> App::busySnapshot() const {
  return runner_.snapshot();
}

// Read under mu_ because Watch sets the flag from its own thread.
bool App::moved() const {
  std::lock_guard g(mu_);
  return moved_;
}

// Without a host the event is dropped, not queued; a host set later does not get it.
void App::emit(const std::string& name, const Json& payload) const {
  if (Host* h = host_.load()) h->Emit(name, payload);
}

// Both callbacks hold this and their own copy of the playground key, so the Env may outlive this
// call but not the App. The fraction sits in a shared_ptr because the two callbacks share it after
// envFor has returned, and it is atomic because they may run on different threads.
Env App::envFor(const std::string& playground, StopToken stop) const {
  // The fraction comes as events of its own, without a line, and rides along
  // on the operation's later lines, so a line never makes the bar forget it.
  auto fraction = std::make_shared<std::atomic<double>>(-1.0);
  Env env = NewEnv(Root, Home, [this, playground, fraction](const std::string& line) {
    Json j = toJson(Progress{playground, line});
    // -1 stands for "no fraction yet". After Fraction(0.4), which emits an event of its own, the
    // next line goes out as {playground, line, fraction: 0.4}; before it, a line has no fraction
    // key.
    if (double f = fraction->load(); f >= 0) j["fraction"] = f;
    emit("progress", j);
  });
  env.Fraction = [this, playground, fraction](double f) {
    fraction->store(f);
    emit("progress", Json{{"playground", playground}, {"fraction", f}});
  };
  env.Stop = std::move(stop);
  return env;
}

void App::record(const Playground& p, std::string_view action, const Error& err) const {
  RecordFailure(p, action, err);
}

// One action on one playground: refused while the application was moved,
// is quitting, or the playground is busy here; "changed" around it (the
// claim's); its failure recorded unless it only lacked the user's
// confirmation. The claim ends on every path, a fault's included.
template <class Work>
Answer App::on(const std::string& id, std::string_view action, Work&& work,
               const StopToken* inherit) {
  // These two refusals come before the claim, so they leave the busy map untouched.
  if (id.empty()) return Answer::failed(errs::noPlaygroundNamed());
  if (moved()) return Answer::failed(Error::plain(std::string(kMovedAction)));
  Runner::Refusal refused;
  // The claim is what keeps two actions of this launcher off one playground. inherit hands it the
  // stop token of an earlier action; Create passes its own for the start that follows.
  auto claim = runner_.claim(id, action, &refused, inherit);
  if (!claim) {
    // An empty busyWith means that no action stands in the way, so the refusal comes from
    // quitting. Otherwise it names the action that holds the playground.
    if (refused.busyWith.empty()) return Answer::failed(Error::plain(std::string(kQuittingRefusal)));
    return Answer::failed(errs::busyLauncher(refused.busyWith));
  }

  // Kept outside the guarded block so that a failure can still be recorded after work has failed
  // or thrown. It stays empty when the open itself failed, and then there is nothing to record on.
  std::optional<Playground> opened;
  Result<Json> outcome = Runner::guarded(
      [&]() -> Result<Json> {
        // The claim's stop token reaches the work on two ways, through this scope and through the
        // Env, so a cancel covers the opening as well as the work.
        StopScope scope(claim->stop());
        auto p = pg::Open(envFor(id, claim->stop()), id);
        if (!p) return fail(p.error());
        opened = std::move(*p);
        return work(*opened);
      },
      [&](const std::string& message) -> Result<Json> {
        return fail(Error::plain(fmt::format("{} failed: {}", action, message)));
      });
  // Ended before the answer is built: a caller that reacts to the answer with another action on
  // the same playground must not be refused as busy with this one.
  claim.reset();

  if (!outcome) {
    if (opened && ExitCode(&outcome.error()).code != code::kConfirmationMissing) {
      // Recording is guarded on its own, with an empty handler, so that a fault while writing the
      // record cannot replace the failure the user is to see.
      Runner::guarded([&] { record(*opened, action, outcome.error()); }, [](const std::string&) {});
    }
    return Answer::failed(outcome.error());
  }
  return Answer::success(std::move(*outcome));
}

// Claims "(new)" for a creation or an import; without a claim, *refused is
// the answer.
std::optional<Runner::Claim> App::makeNew(std::string_view action, Answer* refused) {
  Runner::Refusal why;
  if (moved()) {
    *refused = Answer::failed(errs::busyCreating());
    return std::nullopt;
  }
  // Creation and import claim the same key, so one refuses the other as well as a second of its
  // kind: at most one playground is being made at a time.
  auto claim = runner_.claim(std::string(kNewKey), action, &why);
  if (!claim) *refused = Answer::failed(errs::busyCreating());
  return claim;
}

namespace {
// A playground's name as typed must match its recorded name, both trimmed.
[[nodiscard]] Status confirmName(const Playground& p, const std::string& typed,
                                 std::string_view word) {
  // word names the action, for the mismatch message and for the branch below. A reset of a
  // playground with an unreadable record therefore fails with the read error, since that branch is
  // for "delete" alone.
  auto c = p.Config();
  if (!c) {
    // A record that cannot be read has no name to type: the word "delete"
    // confirms deleting it.
    if (word == "delete" && lowerASCII(trim(typed)) == word) return ok();
    return fail(c.error());
  }
  // The comparison keeps upper and lower case: for a playground named "My Site", " My Site "
  // confirms and "my site" does not.
  std::string want = trim(c->name);
  std::string got = trim(typed);
  // An empty entry is refused by itself, as it would otherwise match a recorded name that is
  // blank.
  if (got.empty() || got != want) return fail(errs::confirmationMismatch(word));
  return ok();
}
}  // namespace

// ---- overview -----------------------------------------------------------------

launcher::Overview App::Overview() {
  // Takes no claim, so it can answer while actions run. The busy map is copied once at the start;
  // an action that begins later shows in the next overview.
  std::map<std::string, std::string> busy = runner_.snapshot();
  bool moved = this->moved();
  launcher::Overview o;
  o.home = Home;
  o.moved = moved;
  // Returns before the bundle is read, because the files under Root may no longer be there. The
  // playground list stays empty in this answer.
  if (moved) {
    o.problem = std::string(kMovedProblem);
    return o;
  }
  Env env = NewEnv(Root, Home, nullptr);
  BundleInfo info;
  // A bundle problem is noted but does not end the method: the playgrounds are still listed, so
  // that they can be managed without a usable bundle.
  if (auto s = CheckBundle(env, &info); !s) o.problem = s.error().text();
  o.release = info.release;
  Manifest manifest;
  // An unreadable manifest only turns canUpdate off; it is not reported as a problem.
  const bool haveManifest = static_cast<bool>(ReadManifest(env, &manifest));

  auto ids = List(env);
  if (!ids) {
    // The bundle's problem, found first, is kept over the list's failure, as there is one text for
    // both.
    if (o.problem.empty()) o.problem = ids.error().text();
    return o;
  }
  for (const std::string& id : *ids) {
    // A record that cannot be read is shown with its reason rather than
    // left out: its data is still on the disk, and only a delete frees it.
    auto p = pg::Open(env, id);
    // Carries a failed open over into the status result, so that one branch below handles both
    // ways a playground can be unreadable.
    auto st = p ? ReadStatus(*p) : Result<PlaygroundStatus>(fail(p.error()));
    if (!st) {
      // Has only its ID, state and reason. With its name left unset, it sorts ahead of the named
      // playgrounds.
      Item item;
      item.id = id;
      item.state = "damaged";
      item.damaged = st.error().text();
      o.playgrounds.push_back(std::move(item));
      continue;
    }
    Item item;
    item.id = id;
    item.created = st->config.created;
    item.name = st->config.name;
    item.state = st->config.state;
    item.start = st->config.start;
    item.release = st->config.release;
    item.url = st->url;
    if (auto it = busy.find(id); it != busy.end()) item.busy = it->second;
    // Any difference counts, an older bundle release included. When the bundle's release is
    // unknown (empty), nothing is marked.
    item.needsUpdate = !o.release.empty() && o.release != item.release;
    // The update must also be possible from exactly this release. With a bundle of release C and
    // update.from [B], a playground on B gets both flags, while one on A gets needsUpdate alone.
    // An "in-place" Joomla update rules canUpdate out for all.
    item.canUpdate = item.needsUpdate && haveManifest && manifest.update.joomla != "in-place" &&
                     std::find(manifest.update.from.begin(), manifest.update.from.end(),
                               item.release) != manifest.update.from.end();
    // A failure to read the backups leaves the item's list empty; the playground is still shown.
    if (auto backups = Backups(*p)) {
      for (const auto& b : *backups) {
        // The name sent is the backup's folder, and the size is database plus files: 3 MB and 40
        // MB give 43 MB.
        item.backups.push_back(
            launcher::Backup{b.Folder, b.created, b.reason, b.release, b.sizes.db + b.sizes.files});
      }
      // Descending by folder name, so the name that sorts last comes first.
      std::stable_sort(
          item.backups.begin(), item.backups.end(),
          [](const launcher::Backup& a, const launcher::Backup& b) { return a.name > b.name; });
    }
    o.playgrounds.push_back(std::move(item));
  }
  // Ignores the case of ASCII letters. The ID decides between equal names, so that two playgrounds
  // called "Test" do not swap places from one overview to the next.
  std::stable_sort(o.playgrounds.begin(), o.playgrounds.end(), [](const Item& a, const Item& b) {
    return std::pair(lowerASCII(a.name), a.id) < std::pair(lowerASCII(b.name), b.id);
  });
  return o;
}

// ---- making playgrounds ----------------------------------------------------------

Answer App::Create(const std::string& start, const std::string& name) {
  // Works in two steps under two claims: the making under the "(new)" key, as no ID exists yet,
  // then an ordinary start under the new ID. Progress lines change their key in the same way.
  Answer refused;
  auto claim = makeNew("create", &refused);
  if (!claim) return refused;
  // Copied out of the claim because the start below still needs the token after that claim has
  // ended.
  StopToken stop = claim->stop();
  auto made = Runner::guarded(
      [&]() -> Result<Playground> {
        StopScope scope(stop);
        return pg::Create(envFor(std::string(kNewKey), stop), start, trim(name));
      },
      [](const std::string& message) -> Result<Playground> {
        return fail(Error::plain("create failed: " + message));
      });
  claim.reset();
  if (!made) return Answer::failed(made.error());
  std::string id = made->ID;
  // When this start fails, the answer is the start's failure although the playground exists;
  // nothing here removes it, and it appears in the next overview.
  return on(
      id, "start",
      [&](Playground& p) -> Result<Json> {
        if (auto s = pg::Start(p, false); !s) return fail(s.error());
        return Json(id);
      },
      &stop);
}

Answer App::Import(const std::string& path, bool trust) {
  Answer refused;
  auto claim = makeNew("import", &refused);
  if (!claim) return refused;
  // Declared outside the guarded block, since the answer is built from it after the claim has
  // ended. A failure returns before it is read and is not recorded, unlike one that passes through
  // on().
  ImportResult r;
  Status s = Runner::guarded(
      [&]() -> Status {
        StopScope scope(claim->stop());
        return pg::Import(envFor(std::string(kNewKey), claim->stop()), path, "", trust, r);
      },
      [](const std::string& message) -> Status {
        return fail(Error::plain("import failed: " + message));
      });
  claim.reset();
  if (!s) return Answer::failed(s.error());
  launcher::Imported im;
  if (r.playground) im.id = r.playground->ID;
  im.blocked = r.Blocked;
  // Stops at kSkippedShown entries: of 35 skipped files the page gets 20 with their reasons, and
  // skippedCount 35.
  for (const auto& f : r.Skipped) {
    if (im.skippedFiles.size() >= kSkippedShown) break;
    im.skippedFiles.push_back(Json{{"file", f.File}, {"reason", f.Reason}});
  }
  im.skippedCount = static_cast<long long>(r.Skipped.size());
  im.skippedExtensions = r.SkippedExtensions;
  im.installedExtensions = r.Installed;
  if (!r.Installed.empty() || r.InstalledFolders > 0) im.warning = std::string(kTrustWarning);
  return Answer::success(toJson(im));
}

Answer App::ChooseImport() {
  // Only finds the path; importing is a second call, so no claim is held while the dialog is open.
  // An empty path is passed on as a success.
  Host* h = host_.load();
  if (h == nullptr) return noWindowDialog();
  auto path = h->OpenFile("Choose a playground export");
  if (!path) return dialogFailed(path.error());
  return Answer::success(Json(*path));
}

// ---- actions on one playground -------------------------------------------------

Answer App::Start(const std::string& id, bool keep) {
  return on(id, "start", [&](Playground& p) -> Result<Json> {
    if (auto s = pg::Start(p, keep); !s) return fail(s.error());
    return Json(p.ID);
  });
}

Answer App::Stop(const std::string& id) {
  return on(id, "stop", [&](Playground& p) -> Result<Json> {
    if (auto s = pg::Stop(p); !s) return fail(s.error());
    return Json(p.ID);
  });
}

Answer App::Open(const std::string& id, bool admin) {
  return on(id, "open", [&](Playground& p) -> Result<Json> {
    // Started before the status is read, because a start may choose another web port and the
    // address must name the one in use.
    if (auto s = pg::Start(p, false); !s) return fail(s.error());
    auto st = ReadStatus(p);
    if (!st) return fail(st.error());
    std::string address = st->url;
    if (admin) {
      // Asks for a sign-in link in place of the plain site address. It comes after the start, as
      // that link belongs to the running site.
      auto link = SignInPage(p);
      if (!link) return fail(link.error());
      address = *link;
    }
    if (auto s = OpenInBrowser(address); !s) return fail(s.error());
    // Null data is left out by toJson, so the page gets just {"ok": true}.
    return Json(nullptr);
  });
}

Answer App::SignInDetails(const std::string& id) {
  // Reads without a claim and in the light lane, so the details can be had while an action runs on
  // the same playground. Failures are answered but not recorded.
  if (id.empty()) return Answer::failed(errs::noPlaygroundNamed());
  auto p = pg::Open(envFor(id), id);
  if (!p) return Answer::failed(p.error());
  auto cr = p->credentials();
  if (!cr) return Answer::failed(cr.error());
  auto st = ReadStatus(*p);
  if (!st) return Answer::failed(st.error());
  return Answer::success(toJson(SignIn{st->adminUrl, cr->admin.username, cr->admin.password}));
}

Answer App::Copy(const std::string& text) {
  Host* h = host_.load();
  if (h == nullptr) return Answer::failed(Error::plain("no window"));
  if (auto s = h->Copy(text); !s) return Answer::failed(s.error());
  return Answer::success();
}

Answer App::Report(const std::string& id) {
  // Starts from the general form and replaces it only if the playground opens and gives a page of
  // its own; no ID, an unreadable playground or an empty page all end at the form. The answer says
  // which was opened, "form" or "panel".
  std::string address(kReportForm);
  std::string kind = "form";
  if (!id.empty()) {
    if (auto p = pg::Open(envFor(id), id)) {
      if (std::string page = ReportPage(*p); !page.empty()) {
        address = std::move(page);
        kind = "panel";
      }
    }
  }
  if (auto s = OpenInBrowser(address); !s) return Answer::failed(s.error());
  return Answer::success(Json(kind));
}

Answer App::ExportDiagnostics(const std::string& id) {
  Host* h = host_.load();
  if (h == nullptr) return noWindowDialog();
  auto path = h->SaveFile("Save the details for a problem report",
                          "corvane-playground-details-" + nowFormatted("%Y%m%d-%H%M%S") + ".zip");
  if (!path) return dialogFailed(path.error());
  // An empty path means that the dialog was dismissed: a success without data, not a failure.
  if (path->empty()) return Answer::success();
  if (id.empty()) return Answer::failed(errs::noPlaygroundNamed());
  auto p = pg::Open(envFor(id), id);
  if (!p) return Answer::failed(p.error());
  auto saved = pg::ExportDiagnostics(*p, *path);
  if (!saved) {
    // Recorded by hand because this method does not go through on(). It takes no claim, so details
    // can also be saved while the playground is busy.
    record(*p, "export-diagnostics", saved.error());
    return Answer::failed(saved.error());
  }
  return Answer::success(Json(*saved));
}

Answer App::Update(const std::string& id) {
  return on(id, "update", [&](Playground& p) -> Result<Json> {
    auto r = pg::Update(p, "");
    if (!r) return fail(r.error());
    return toJson(*r);
  });
}

Answer App::Reset(const std::string& id, const std::string& start, const std::string& typed) {
  return on(id, "reset", [&](Playground& p) -> Result<Json> {
    // Checked inside the claim, on the playground opened there, so no other action of this
    // launcher can change the name between the check and the reset.
    if (auto s = confirmName(p, typed, "reset"); !s) return fail(s.error());
    if (auto s = pg::Reset(p, start, true); !s) return fail(s.error());
    return Json(p.ID);
  });
}

Answer App::Delete(const std::string& id, const std::string& typed) {
  return on(id, "delete", [&](Playground& p) -> Result<Json> {
    if (auto s = confirmName(p, typed, "delete"); !s) return fail(s.error());
    if (auto s = pg::Delete(p, true); !s) return fail(s.error());
    return Json(p.ID);
  });
}

Answer App::DeleteAll(const std::string& typed) {
  // The phrase replaces the single names. Case and surrounding blanks are ignored, so " Delete All
  // " is accepted.
  if (lowerASCII(trim(typed)) != "delete all") return Answer::failed(errs::deleteAllNeedsPhrase());
  auto ids = List(NewEnv(Root, Home, nullptr));
  if (!ids) return Answer::failed(ids.error());
  Json deleted = Json::array();
  for (const std::string& id : *ids) {
    // Each playground is claimed for itself, one after the other, and the first failure ends the
    // loop.
    Answer a = on(id, "delete", [&](Playground& p) -> Result<Json> {
      if (auto s = pg::Delete(p, true); !s) return fail(s.error());
      return Json(p.ID);
    });
    if (!a.ok) {
      // The failure carries what is already gone: with a, b and c, and b busy, the answer is b's
      // failure with data ["a"], and c is untouched.
      a.data = deleted;
      return a;
    }
    deleted.push_back(id);
  }
  return Answer::success(deleted);
}

Answer App::Backup(const std::string& id) {
  return on(id, "backup", [&](Playground& p) -> Result<Json> {
    auto name = pg::Backup(p, reason::kManual);
    if (!name) return fail(name.error());
    return Json(*name);
  });
}

Answer App::Clone(const std::string& id, const std::string& name) {
  // The claim is on the source; the answer's data is the ID of the copy.
  return on(id, "clone", [&](Playground& p) -> Result<Json> {
    auto copy = pg::Clone(p, trim(name));
    if (!copy) return fail(copy.error());
    return Json(copy->ID);
  });
}

Answer App::Restore(const std::string& id, const std::string& name) {
  return on(id, "restore", [&](Playground& p) -> Result<Json> {
    if (auto s = pg::Restore(p, name); !s) return fail(s.error());
    return Json(name);
  });
}

Answer App::Export(const std::string& id) {
  Host* h = host_.load();
  if (h == nullptr) return noWindowDialog();
  // The file is chosen before the claim, so the playground is not busy while the dialog is open,
  // and a dismissed dialog causes no "changed" event.
  auto path = h->SaveFile("Export the playground",
                          "playground-" + nowFormatted("%Y%m%d-%H%M%S") + ".corvane-playground");
  if (!path) return dialogFailed(path.error());
  if (path->empty()) return Answer::success();
  return on(id, "export", [&](Playground& p) -> Result<Json> {
    auto r = pg::Export(p, *path);
    if (!r) return fail(r.error());
    launcher::Exported e;
    e.file = r->File;
    for (const auto& removed : r->Info.removed) e.removed.push_back(toJson(removed));
    e.copiedAsIs = r->Info.copiedAsIs;
    e.warning = std::string(kExportWarning);
    return toJson(e);
  });
}

// ---- quitting and the watcher ------------------------------------------------------

std::vector<std::string> App::StopAll() {
  // Does not use on(), which refuses once the application was moved, and that is one of the times
  // this must work. Returns the IDs whose stop failed.
  std::vector<std::string> notStopped;
  auto ids = Runner::guarded([&] { return List(NewEnv(Root, Home, nullptr)); },
                             [](const std::string& message) -> Result<std::vector<std::string>> {
                               return fail(Error::plain(message));
                             });
  if (!ids) return notStopped;
  for (const std::string& id : *ids) {
    // A fault in one stop leaves that playground on the list and goes on
    // with the others.
    bool stopped = Runner::guarded(
        [&]() -> bool {
          auto p = pg::Open(envFor(id), id);
          if (!p) return true;
          auto st = ReadStatus(*p);
          if (!st) return true;
          const std::string& s = st->config.state;
          if (s == state::kStopped && st->processes.empty()) return true;
          // Neither the recorded state nor the processes are enough alone. A record that says
          // stopped with a live process is stopped again, and one that says running with dead
          // processes too, so that its record is settled. Dead processes under another state need
          // nothing.
          bool anyAlive = std::any_of(st->processes.begin(), st->processes.end(),
                                      [](const ProcessStatus& ps) { return ps.alive; });
          if (!anyAlive && s != state::kRunning && s != state::kStarting) return true;
          emit("progress", toJson(Progress{id, "stopping " + st->config.name}));
          if (auto r = pg::Stop(*p); !r) {
            // A busy playground stays on the list, but its refusal is not recorded as a failure:
            // something else holds it.
            if (ExitCode(&r.error()).code != code::kBusy) record(*p, "stop", r.error());
            return false;
          }
          return true;
        },
        [](const std::string&) { return false; });
    if (!stopped) notStopped.push_back(id);
  }
  return notStopped;
}

std::vector<std::string> App::stopEverything() {
  // The empty playground ID marks a line about the whole application.
  emit("progress", toJson(Progress{"", std::string(kQuittingLine)}));
  // Every action under way is asked to stop; its journal guard takes the
  // failure path at its next safe point (data put back, lock released), and
  // only then can its playground be stopped like the others.
  (void)runner_.quiesce(kQuiesceLimit, kQuiesceReport,
                        [this](const std::map<std::string, std::string>& left) {
                          // Called at each report interval with the actions still running, keyed
                          // by playground, or by "(new)" for one being made.
                          for (const auto& [key, action] : left) {
                            emit("progress",
                                 toJson(Progress{key, fmt::format("waiting for the {} of {} to stop",
                                                                  action, key)}));
                          }
                        });
  // Runs whatever quiesce answered, so one action that outlasts the two minutes does not keep the
  // other playgrounds running.
  return StopAll();
}

std::vector<std::string> App::Shutdown() {
  // A second caller waits here until the first one's stop has ended.
  std::call_once(stopped_, [this] {
    // Runs without mu_, since it can take minutes and moved(), which on() and Overview call, needs
    // that lock. Only storing the list is locked; later callers get the stored list without a
    // second stop.
    auto left = stopEverything();
    std::lock_guard g(mu_);
    notStopped_ = std::move(left);
  });
  std::lock_guard g(mu_);
  return notStopped_;
}

Answer App::Quit() {
  // The window's close runs the same stop once and shows it; this waits for
  // it, so that the answer says what it could not stop.
  if (Host* h = host_.load()) h->Quit();
  // Whichever comes first, this call or the window's close, does the stopping; the other waits for
  // it and reads the same list.
  std::vector<std::string> left = Shutdown();
  if (!left.empty()) {
    Answer a = Answer::failed(Error::plain(fmt::format(
        "these playgrounds could not be stopped: {}", fmt::join(left, ", "))));
    // The IDs are in the message for the reader and in the data for the page.
    a.data = left;
    return a;
  }
  return Answer::success();
}

// Success means that the action was asked to stop, not that it has ended; it ends at its next safe
// point.
Answer App::Cancel(const std::string& id) {
  if (id.empty()) return Answer::failed(errs::noPlaygroundNamed());
  if (runner_.cancel(id)) return Answer::success();
  // A playground being made has its ID before the making ends: a cancel by
  // that ID reaches the creation or import under way.
  if (auto busy = runner_.snapshot(); busy.count(std::string(kNewKey)) != 0) {
    // Keeps a cancel for some other, idle playground from ending an unrelated creation. The ID
    // counts as being made when its folder opens and its record is either unreadable or names an
    // operation under way.
    auto made = [&] {
      auto p = pg::Open(NewEnv(Root, Home, nullptr), id);
      if (!p) return false;
      auto c = p->Config();
      return !c || c->operation.has_value();
    };
    // The making may have ended since the snapshot; cancel then finds no such key and the call
    // falls through to the failure below.
    if (made() && runner_.cancel(std::string(kNewKey))) return Answer::success();
  }
  return Answer::failed(Error::plain(fmt::format("nothing runs on playground {}", id)));
}

// Blocks until a stop is requested or the file at path is gone or replaced, so it needs a thread
// of its own.
void App::Watch(const std::string& path, std::chrono::milliseconds period, std::stop_token stop,
                const std::function<void()>& watching) {
  Runner::guarded(
      [&] {
        // The identity that later looks are compared with. If the file cannot be read at the
        // start, there is nothing to compare and the watch ends without calling watching.
        auto first = platform::fileInfo(path, true);
        if (!first) return;
        if (watching) watching();
        std::mutex m;
        std::condition_variable_any cv;
        // Mutex and condition are local and nobody notifies them; they serve as a sleep that a
        // stop request can interrupt.
        std::unique_lock lk(m);
        while (!stop.stop_requested()) {
          // The predicate is constantly false, so the wait ends after a full period or early on a
          // stop request, with the same result. The check on the next line tells the two apart.
          if (cv.wait_for(lk, stop, period, [] { return false; })) return;
          if (stop.stop_requested()) return;
          // Compared with the first look, not the previous one. A missing file and another file at
          // the same path both count as moved.
          if (auto now = platform::fileInfo(path, true); now && now->sameFile(*first)) continue;
          {
            // Set before the stopping begins, so that on() refuses new actions meanwhile, and the
            // lock is released first because the stopping takes long.
            std::lock_guard g(mu_);
            moved_ = true;
          }
          // Not Shutdown, whose single run would then be used up: a later quit still does its own
          // stop.
          stopEverything();
          emit("moved");
          emit("changed");
          return;
        }
      },
      // The watcher ends; the application goes on without it.
      [](const std::string&) {});
}

// ---- the bridge --------------------------------------------------------------------

namespace {

// Positional arguments of a page call; a missing one reads as empty text or
// false, one of another type is refused.
class Args {
 public:
  // Keeps a view and a reference, so an Args must not outlive the call whose method name and
  // arguments it reads.
  Args(std::string_view method, const Json& args) : method_(method), args_(args) {}

  std::string text(size_t i) {
    const Json* v = at(i);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      bad(i, "a text");
      return {};
    }
    return v->get<std::string>();
  }
  bool flag(size_t i) {
    const Json* v = at(i);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      bad(i, "true or false");
      return false;
    }
    return v->get<bool>();
  }
  // To be asked after the arguments were read: a wrong one yields a placeholder (empty text or
  // false) that must not reach the method.
  const std::optional<Error>& error() const { return error_; }

 private:
  const Json* at(size_t i) const {
    // Null arguments, a list that is too short and an explicit null all read as missing.
    if (!args_.is_array() || i >= args_.size() || args_[i].is_null()) return nullptr;
    return &args_[i];
  }
  void bad(size_t i, std::string_view what) {
    // Keeps the first error only and counts from 1: a text as Start's second argument gives
    // "App.Start: argument 2 must be true or false".
    if (!error_) error_ = errorf("App.{}: argument {} must be {}", method_, i + 1, what);
  }

  std::string_view method_;
  const Json& args_;
  std::optional<Error> error_;
};

// A page call's argument read as the bound method's parameter takes it.
template <class T>
T argument(Args& a, size_t i);
// Text and flags are the two kinds there are. The general template has no body, so binding a
// method with a parameter of another type fails to build.
template <>
std::string argument<std::string>(Args& a, size_t i) {
  return a.text(i);
}
template <>
bool argument<bool>(Args& a, size_t i) {
  return a.flag(i);
}

// Calls a bound method with the page's positional arguments: its
// parameters' types are the call's shape (text or flag, in order), read
// left to right so that the first wrong one is the one reported.
template <auto Method>
struct Invoke;
template <class R, class... P, R (App::*Method)(P...)>
struct Invoke<Method> {
  static Json call(App& app, Args& a) { return with(app, a, std::index_sequence_for<P...>{}); }

 private:
  template <size_t... I>
  static Json with(App& app, Args& a, std::index_sequence<I...>) {
    // The braces matter: a braced list is evaluated left to right, which a plain function call
    // does not promise. The decayed types make the tuple own its values, so parameters taken by
    // reference stay valid through the call.
    std::tuple<std::decay_t<P>...> values{argument<std::decay_t<P>>(a, I)...};
    // The method is not run with a placeholder; the null returned here is replaced by the
    // argument's error in Call.
    if (a.error()) return Json();
    // Overloads of toJson cover both return types, Answer and Overview.
    return toJson(std::apply([&](auto&... v) { return (app.*Method)(v...); }, values));
  }
};

struct Bound {
  const char* name;
  Json (*call)(App&, Args&);
  // The quick answers the page needs while actions run take the light lane.
  Runner::Lane lane = Runner::Lane::kAction;
};

template <auto Method>
constexpr Bound bind(const char* name, Runner::Lane lane = Runner::Lane::kAction) {
  return {name, &Invoke<Method>::call, lane};
}

// The page's table: each method once, by its name.
const std::vector<Bound>& bindings() {
  using enum Runner::Lane;
  // Cancel and Overview are light because four running actions would otherwise keep them waiting.
  // Quit has its own lane for the same reason: it waits for those actions itself.
  static const std::vector<Bound> table = {
      bind<&App::Overview>("Overview", kLight),
      bind<&App::Create>("Create"),
      bind<&App::Start>("Start"),
      bind<&App::Stop>("Stop"),
      bind<&App::Open>("Open"),
      bind<&App::SignInDetails>("SignInDetails", kLight),
      bind<&App::Copy>("Copy"),
      bind<&App::Report>("Report"),
      bind<&App::ExportDiagnostics>("ExportDiagnostics"),
      bind<&App::Update>("Update"),
      bind<&App::Reset>("Reset"),
      bind<&App::Delete>("Delete"),
      bind<&App::DeleteAll>("DeleteAll"),
      bind<&App::Backup>("Backup"),
      bind<&App::Clone>("Clone"),
      bind<&App::Restore>("Restore"),
      bind<&App::Export>("Export"),
      bind<&App::ChooseImport>("ChooseImport"),
      bind<&App::Import>("Import"),
      bind<&App::Cancel>("Cancel", kLight),
      bind<&App::Quit>("Quit", kQuit),
  };
  return table;
}

}  // namespace

const std::vector<std::string>& App::Methods() {
  // Taken from the table, in its order, so a newly bound method appears here by itself.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& b : bindings()) out.emplace_back(b.name);
    return out;
  }();
  return names;
}

namespace {
const Bound* boundNamed(std::string_view method) {
  for (const auto& b : bindings()) {
    if (method == b.name) return &b;
  }
  return nullptr;
}
}  // namespace

Json App::Call(std::string_view method, const Json& args) {
  const Bound* b = boundNamed(method);
  if (b == nullptr) return toJson(Answer::failed(errorf("App has no method {}", quote(method))));
  // Null is let through as "no arguments"; a text or an object is refused before any method is
  // looked at.
  if (!args.is_array() && !args.is_null()) {
    return toJson(Answer::failed(errorf("App.{}: the arguments must be a list", method)));
  }
  // A library's exception must not end the worker's thread, and with it
  // the application, while playgrounds run.
  return Runner::guarded(
      [&] {
        Args a(method, args);
        Json out = b->call(*this, a);
        // The error is read after the call, as the arguments are only parsed inside it.
        if (a.error()) return toJson(Answer::failed(*a.error()));
        return out;
      },
      [&](const std::string& message) {
        return toJson(faulted(fmt::format("App.{}", method), message));
      });
}

void App::Submit(std::string method, Json args, std::function<void(Json)> reply) {
  const Bound* b = boundNamed(method);
  // An unknown method goes to the light lane, so that its refusal does not wait behind running
  // actions.
  Runner::Lane lane = b ? b->lane : Runner::Lane::kLight;
  // reply is copied into the job, not moved, because it is still needed below when the runner
  // refuses the job. In that case it runs on the caller's thread, otherwise on a worker's.
  auto job = [this, method, args = std::move(args), reply]() { reply(Call(method, args)); };
  if (!runner_.post(lane, std::move(job))) {
    reply(toJson(Answer::failed(Error::plain(std::string(kQuittingRefusal)))));
  }
}

}  // namespace pg::launcher
