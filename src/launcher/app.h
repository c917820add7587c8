// The launcher application object: every desktop action as one engine call.
//
// The window's page calls the methods of `App`; each becomes one operation of
// the engine on a playground opened from a fresh `Env`, and its outcome a JSON
// record for the page (an `Answer`, or the `Overview` the page draws from).
// `App` reaches the window only through `Host` (events, dialogs, clipboard,
// quitting), so it is built and tested without GTK.
//
// The shell calls from threads of its own, several at a time. `App` keeps a
// busy map (playground ID, or "(new)" while one is created or imported → the
// action word under way) and the flags `moved` and `stopped`, all under one
// mutex that is never held while an engine operation runs or an event is
// emitted. Between processes the engine's playground lock still applies; the
// busy map only keeps this process from starting a second action on a
// playground it already works on, and gives the page the word to show.
//
// For the bridge: `Submit(method, args, reply)` posts a page call to the
// action runner (runner.h), which runs it on one of its few workers and hands
// the record to `reply` there; `Call(method, args)` is the same call run in
// the calling thread. Both dispatch by the method's name with its positional
// arguments (a JSON array, as the page passes them to `App.Method(arg1,
// arg2)`). `Methods()` lists the names they know. Records keep their member
// order (ordered JSON).
//
// Every action runs under a claim of the runner's table and with the claim's
// stop token in its Env: `Cancel(id)` asks it to stop at its next safe point,
// and quitting (Quit, Shutdown, a move seen by Watch) refuses new actions,
// cancels those under way, waits for them and then stops every playground.
//
// Events through `Host::Emit`: "progress" with a `Progress` record, "changed"
// and "moved" with a null payload (no payload for the page).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "base/json.h"
#include "engine/model.h"
#include "launcher/runner.h"

namespace pg::launcher {

// The window, as `App` sees it. Every operation may be called from any
// thread; an implementation must accept that (events from worker threads).
class Host {
 public:
  virtual ~Host() = default;
  // Puts text on the clipboard.
  [[nodiscard]] virtual Status Copy(const std::string& text) = 0;
  // Sends an event to the page; a null payload means the event has none.
  virtual void Emit(const std::string& name, const Json& payload) = 0;
  // An open-file dialog for export files; an empty path means cancelled.
  [[nodiscard]] virtual Result<std::string> OpenFile(const std::string& title) = 0;
  // Ends the application (through the window's before-close hook).
  virtual void Quit() = 0;
  // A save-file dialog with a proposed name; an empty path means cancelled.
  [[nodiscard]] virtual Result<std::string> SaveFile(const std::string& title,
                                                     const std::string& proposedName) = 0;
};

// The key of the busy map while a playground is being created or imported.
inline constexpr std::string_view kNewKey = "(new)";

// ---- records for the page -------------------------------------------------

// The answer of an action: ok, code (left out when 0), error (the slug, left
// out when empty), message (left out when empty), data (left out when null).
struct Answer {
  bool ok = false;
  int code = 0;
  std::string error;
  std::string message;
  Json data;  // null: none

  static Answer success(Json data = nullptr);
  // Code, slug and message of a failure as ExitCode reports them.
  static Answer failed(const Error& err);
};
Json toJson(const Answer& a);

// The JSON text of a record or event for the page. Bytes that are not UTF-8
// (a Latin-1 file name, a home folder named so) become U+FFFD: the page's
// script takes nothing else, and a strict writer would throw on a thread
// that has nobody to answer.
std::string pageText(const Json& record);

struct Backup {
  std::string name;  // the backup's folder name
  std::string created;
  std::string reason;
  std::string release;
  int64_t size = 0;  // bytes of the database dump and the files together
};
Json toJson(const Backup& b);

struct Item {
  std::string id;
  std::string name;
  std::string state;
  std::string start;
  std::string release;
  std::string url;
  std::string busy;  // the action under way, empty when none
  bool needsUpdate = false;     // of another release than the application's
  std::vector<Backup> backups;  // newest first
  std::string created;          // tells apart playgrounds of the same name
  bool canUpdate = false;       // the manifest has a way from its release
  // Why its record cannot be read; such a playground can only be deleted.
  std::string damaged;
};
Json toJson(const Item& i);

struct Overview {
  std::string release;  // the bundle's release
  std::string problem;  // empty when none
  std::string home;
  bool moved = false;
  std::vector<Item> playgrounds;
};
Json toJson(const Overview& o);

struct Exported {
  std::string file;
  Json removed = Json::array();  // the export's `Removed` entries: class, what, count
  std::vector<std::string> copiedAsIs;
  std::string warning;
};
Json toJson(const Exported& e);

struct Imported {
  std::string id;
  std::vector<std::string> blocked;
  Json skippedFiles = Json::array();  // at most 20 `SkippedFile`s: file, reason
  long long skippedCount = 0;         // all skipped files
  std::vector<std::string> skippedExtensions;
  std::vector<std::string> installedExtensions;
  std::string warning;  // empty unless code from the file was installed
};
Json toJson(const Imported& i);

struct Progress {
  std::string playground;  // the ID, "(new)" while creating or importing, or empty
  std::string line;
};
Json toJson(const Progress& p);

struct SignIn {
  std::string address;
  std::string username;
  std::string password;
};
Json toJson(const SignIn& s);

// ---- the application object ---------------------------------------------------

class App {
 public:
  App(std::string root, std::string home, Host* host = nullptr);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string Root;  // the folder that holds bundle/ and runtime/
  const std::string Home;  // the user's data folder of playgrounds

  // Attaches the window (null: nothing is emitted, no dialogs, no clipboard).
  // Meant to be set once, before the first call.
  void setHost(Host* host);

  // The bridge's one entry: the page's call `App.<method>(args...)`. Unknown
  // methods and arguments of the wrong type answer a failure (code 1).
  // Overview answers an Overview record, every other method an Answer.
  Json Call(std::string_view method, const Json& args);
  // The same call run on the runner; `reply` gets the record on the worker
  // that ran it (or at once, in the calling thread, when the runner no
  // longer takes work).
  void Submit(std::string method, Json args, std::function<void(Json)> reply);
  // The method names Call knows, in the order of the page's table.
  static const std::vector<std::string>& Methods();

  // The bound methods.
  launcher::Overview Overview();
  Answer Create(const std::string& start, const std::string& name);
  Answer Start(const std::string& id, bool keep);
  Answer Stop(const std::string& id);
  Answer Open(const std::string& id, bool admin);
  Answer SignInDetails(const std::string& id);
  Answer Copy(const std::string& text);
  Answer Report(const std::string& id);
  Answer ExportDiagnostics(const std::string& id);
  Answer Update(const std::string& id);
  Answer Reset(const std::string& id, const std::string& start, const std::string& typed);
  Answer Delete(const std::string& id, const std::string& typed);
  Answer DeleteAll(const std::string& typed);
  Answer Backup(const std::string& id);
  Answer Clone(const std::string& id, const std::string& name);
  Answer Restore(const std::string& id, const std::string& name);
  Answer Export(const std::string& id);
  Answer ChooseImport();
  Answer Import(const std::string& path, bool trust);
  // Asks the action under way on the playground (or "(new)", or the
  // playground being made) to stop; a failure when none runs.
  Answer Cancel(const std::string& id);
  Answer Quit();

  // For the window shell.
  // Stops every playground that runs or has recorded processes; answers the
  // IDs of those that could not be stopped.
  std::vector<std::string> StopAll();
  // Stops the playgrounds for quitting, once (shared with Quit), without
  // quitting the host. A call while that stop is under way returns when it
  // has ended, so that nobody closes the window with servers still running.
  // Answers the IDs that could not be stopped.
  std::vector<std::string> Shutdown();
  // Watches the file's device and inode every `period` until `stop`; when the
  // file goes or is replaced: moved, StopAll, "moved", "changed", and returns.
  // Returns at once when the file cannot be read at the start; `watching`,
  // when given, is called once the file's identity was read.
  void Watch(const std::string& path, std::chrono::milliseconds period, std::stop_token stop,
             const std::function<void()>& watching = {});

  // A copy of the busy map and the flags (for tests and the shell's logs).
  std::map<std::string, std::string> busySnapshot() const;
  bool moved() const;
  // Ends the runner's workers once what they run is done (the window calls
  // it before it returns, so that no engine code runs after the program's
  // end). Never from a page call.
  void joinRunner() { runner_.join(); }
  size_t runnerThreads() const { return runner_.threads(); }

 private:
  template <class Work>
  Answer on(const std::string& id, std::string_view action, Work&& work,
            const StopToken* inherit = nullptr);
  std::optional<Runner::Claim> makeNew(std::string_view action, Answer* refused);
  Env envFor(const std::string& playground, StopToken stop = {}) const;
  // Refuses new actions, cancels and awaits those under way, then StopAll.
  std::vector<std::string> stopEverything();
  void emit(const std::string& name, const Json& payload = nullptr) const;
  void record(const Playground& p, std::string_view action, const Error& err) const;

  std::atomic<Host*> host_{nullptr};
  mutable std::mutex mu_;
  bool moved_ = false;
  std::once_flag stopped_;  // the playgrounds were stopped for quitting
  std::vector<std::string> notStopped_;  // what that stop left running
  // Last: its workers run the bound methods, which use everything above.
  Runner runner_;
};

}  // namespace pg::launcher
