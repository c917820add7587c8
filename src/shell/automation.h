// The window's automation mode, and the single-instance identifier.
//
// With CORVANE_PLAYGROUND_LAUNCHER_TEST set to a folder, the window is driven
// without a person: dialogs answer from files in that folder, the clipboard
// is a file there, and the page reads its proof script and appends its trace
// there. None of this needs GTK, so it lives apart from the window and is
// tested on its own.
//
// The automation folder:
//   script.json     the page's proof steps (read by Test.Script)
//   signal-<name>   present: the page's `hold` step for <name> may go on
//   open-file       the path the open dialog answers (surrounding blanks cut)
//   clipboard       what was last copied (mode 0600, replaced on each copy)
//   trace.jsonl     one JSON line per proof step (mode 0600, appended)
//   <prefix><ext>   what a save dialog answers for a proposed name: the name
//                   up to its first "-", then its extension from the last "."
//   on-screen       present at start: the window is a real one on the
//                   screen, for runs that press its keys or its close button
//   real-dialogs    present at start: the file dialogs are the toolkit's own
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/errors.h"

namespace pg::shell {

// The fixed reverse-domain identifier of the application.
inline constexpr std::string_view kApplicationId = "com.corvane.Playground";

// kApplicationId followed directly by the instance value. Characters an
// application id may not hold (anything but letters, digits and "-"), and
// "_" itself, are written as "_" and two hex digits, so different values
// never share an identifier. Over-long results are cut to the bus's limit.
std::string applicationId(std::string_view instance);

class Automation {
 public:
  explicit Automation(std::string folder);

  bool active() const { return !folder_.empty(); }
  // Read once, at start: the window is made only once.
  bool onScreen() const { return onScreen_; }
  bool realDialogs() const { return realDialogs_; }
  const std::string& folder() const { return folder_; }

  // The path a save dialog answers for the proposed name.
  std::string savePath(std::string_view proposedName) const;
  // The content of open-file without surrounding white space.
  Result<std::string> openPath() const;
  // Replaces the clipboard file with the text (mode 0600).
  Status copy(std::string_view text) const;

  // Test.Script: script.json, or "" outside automation or when unreadable.
  // A script handed out starts the page's run.
  std::string script();
  // Test.Signal: whether signal-<name> exists; false for an empty name, a
  // name with anything but a-z, 0-9 and "-", and outside automation.
  bool signal(std::string_view name) const;
  // Test.Trace: appends the line and a line feed to trace.jsonl; failures
  // are ignored. Serialised, so concurrent traces never interleave. The
  // page's end marker ({"finished"…} or {"failed"…}) ends its run; a
  // {"holding"…} line leaves it at rest until its next {"step"…} line.
  void trace(std::string_view line);

  // Waits until the page's run is not between two steps (never begun,
  // ended, or holding), at most `bound`; false when the time ran out. A
  // close waits so, or the window could go while the page still traces
  // what it saw of the quitting, and the run would seem not to finish.
  bool waitUntilAtRest(std::chrono::milliseconds bound);

 private:
  std::string folder_;
  bool onScreen_ = false;
  bool realDialogs_ = false;
  std::mutex mu_;
  std::condition_variable rest_;
  bool stepping_ = false;  // under mu_: the page's run is between two steps
};

}  // namespace pg::shell
