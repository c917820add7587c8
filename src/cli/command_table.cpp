// The command table: every command, its positional argument and options,
// with the one-line texts that the help, the completions and the manual page
// are made of.
#include <algorithm>

#include "cli/commands.h"

namespace pg::cli {

namespace {

// Shared by create and reset, so both accept the same start contents. commands() copies these
// constants the first time it is called, so it must not be called while another file's globals are
// still being initialised: the copies could then be taken before the constants exist.
const Option kStart{"--start",
                    ValueKind::kChoice,
                    "",
                    {"demo", "empty"},
                    "the start content: demo (example content, the default) or empty"};
// Shared by start and open, since open also starts the playground's servers.
const Option kKeep{"--keep",
                   ValueKind::kFlag,
                   "",
                   {},
                   "start a playground of another release as it is, without updating it"};
// Shared by reset and delete. The handlers do not test it themselves; they pass its presence to
// the engine as a bool, and a missing one comes back as an ordinary failure.
const Option kYes{"--yes", ValueKind::kFlag, "", {}, "confirm: without it nothing is changed"};
const Option kOut{"--out", ValueKind::kFile, "<file>", {}, "the file to write"};

}  // namespace

// Builds the spelling from kind, not from which fields are filled: a choice option ignores its
// placeholder, which is why such entries leave it empty. The --reason option of backup becomes
// "--reason manual|update|reset|restore".
std::string Option::synopsis() const {
  std::string s(name);
  if (kind == ValueKind::kChoice) {
    s += ' ';
    for (size_t i = 0; i < choices.size(); ++i) {
      // The bar goes before every choice but the first, so a single choice gets none and there is
      // no trailing bar.
      if (i) s += '|';
      s += choices[i];
    }
  } else if (takesValue()) {
    // Choices were handled above, so only kText and kFile get here; a flag skips both branches and
    // stays a bare name.
    s += ' ';
    s += placeholder;
  }
  return s;
}

// long-function: one table entry per command, read as a list, not as steps.
const std::vector<Command>& commands() {
  // Built once, on the first call, and kept until the program ends, so the pointers handed out by
  // findCommand and findOption stay valid. Entries are filled by position, in the order of
  // Command's fields; a left-out last field means listed is true. The second field matters for
  // safety: handlers that dereference ctx.playground without a test need true here, because only
  // then does the dispatcher open it first. The exception is a call with --all, as stop allows,
  // where the handler runs with no playground opened.
  static const std::vector<Command> table = {
      {"create",
       false,
       cmdCreate,
       Positional::kNone,
       {kStart,
        {"--name", ValueKind::kText, "<name>", {}, "the playground's name (shown in lists)"}},
       "make a playground and build its site",
       "create --start empty --name \"Shop Demo\""},
      {"start",
       true,
       cmdStart,
       Positional::kPlayground,
       {kKeep},
       "start a playground's servers",
       "start pg-0123456789"},
      {"stop",
       true,
       cmdStop,
       Positional::kPlayground,
       {{"--all", ValueKind::kFlag, "", {}, "stop every running playground of the home"}},
       "stop a playground's servers",
       "stop --all"},
      {"open",
       true,
       cmdOpen,
       Positional::kPlayground,
       {kKeep,
        {"--admin",
         ValueKind::kFlag,
         "",
         {},
         "open the administration through a one-time sign-in link"},
        {"--print", ValueKind::kFlag, "", {}, "print the address instead of opening a browser"}},
       "start a playground and open its site (or, with --admin, a sign-in link)",
       "open --admin --print"},
      {"reset",
       true,
       cmdReset,
       Positional::kPlayground,
       {kStart, kYes},
       "rebuild a playground's site from a start (backed up first)",
       "reset pg-0123456789 --start empty --yes"},
      {"delete",
       true,
       cmdDelete,
       Positional::kPlayground,
       {kYes},
       "remove a playground and everything in it",
       "delete pg-0123456789 --yes"},
      {"backup",
       true,
       cmdBackup,
       Positional::kPlayground,
       {{"--reason",
         ValueKind::kChoice,
         "",
         {"manual", "update", "reset", "restore"},
         "why the backup is taken (manual when not given)"}},
       "back up a playground's site and database",
       "backup pg-0123456789"},
      {"backups",
       true,
       cmdBackups,
       Positional::kPlayground,
       {},
       "list a playground's backups",
       "backups pg-0123456789"},
      {"restore",
       true,
       cmdRestore,
       Positional::kPlayground,
       {{"--backup", ValueKind::kText, "<name>", {}, "the backup to restore (see: backups)"}},
       "put a playground back as a backup holds it",
       "restore pg-0123456789 --backup 20260101T120000Z-manual"},
      {"update",
       true,
       cmdUpdate,
       Positional::kPlayground,
       {{"--to",
         ValueKind::kText,
         "<release>",
         {},
         "the release to update to (the one this application carries)"}},
       "update a playground to the release this application carries",
       "update pg-0123456789"},
      {"clone",
       true,
       cmdClone,
       Positional::kPlayground,
       {{"--name", ValueKind::kText, "<name>", {}, "the new playground's name"}},
       "copy a playground into a new one",
       "clone pg-0123456789 --name \"Shop Copy\""},
      {"export",
       true,
       cmdExport,
       Positional::kPlayground,
       {{"--out",
         ValueKind::kFile,
         "<file>",
         {},
         "the export file to write (its folder must exist)"}},
       "write a playground to a file for another machine",
       "export pg-0123456789 --out shop.corvane"},
      {"import",
       false,
       cmdImport,
       Positional::kNone,
       {{"--file", ValueKind::kFile, "<file>", {}, "the export file to read"},
        {"--name", ValueKind::kText, "<name>", {}, "the new playground's name"},
        {"--trust-code",
         ValueKind::kFlag,
         "",
         {},
         "also install program code from the file (it runs under your account)"}},
       "make a playground from an exported file",
       "import --file shop.corvane --name \"Shop\""},
      {"export-diagnostics",
       true,
       cmdExportDiagnostics,
       Positional::kPlayground,
       {{"--out",
         ValueKind::kFile,
         "<file>",
         {},
         "the archive to write (a name of its own in the working folder when not given)"}},
       "write a support archive of a playground",
       "export-diagnostics --out report.zip"},
      {"credentials",
       true,
       cmdCredentials,
       Positional::kPlayground,
       {},
       "show the site's address and administrator account",
       "credentials pg-0123456789"},
      {"list",
       false,
       cmdList,
       Positional::kOptionalPlayground,
       {},
       "show every playground, or the one named",
       "list --json"},
      {"status",
       false,
       cmdList,
       Positional::kOptionalPlayground,
       {},
       "the same as list",
       "status pg-0123456789"},
      {"paths",
       false,
       cmdPaths,
       Positional::kNone,
       {},
       "show the bundle, runtime and home folders and the release",
       "paths"},
      {"verify",
       false,
       cmdVerify,
       Positional::kNone,
       {},
       "check the bundle against its checksums",
       "verify"},
      {"help",
       false,
       cmdHelp,
       Positional::kCommand,
       {},
       "this list (also --help), or one command's help",
       "help create"},
      {"--version",
       false,
       cmdVersion,
       Positional::kNone,
       {},
       "the release and the versions of the runtime's programs",
       "--version"},
      {"--help", false, cmdHelp, Positional::kCommand, {}, "the same as help", "--help", false},
      {"-h", false, cmdHelp, Positional::kCommand, {}, "the same as help", "-h", false},
  };
  return table;
}

// Matches the exact spelling, case included, and also finds the unlisted words "--help" and "-h",
// so these work in the place of a command. The argument check uses it too: in "help --version" the
// second word is found here and so counts as a command to explain, not as an unknown option.
const Command* findCommand(std::string_view word) {
  const auto& table = commands();
  auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == word; });
  // Turns the iterator into a pointer to the table's own entry; null is the normal answer for a
  // mistyped word, and callers must test for it.
  return it == table.end() ? nullptr : &*it;
}

// An option has to be listed here, or in the command's own list, to get past the argument check.
// Main and run look for --json and --print in the raw arguments, but without these entries the
// check would refuse them as unknown. --help is caught before any lookup, so its entry only serves
// the help text.
const std::vector<Option>& globalOptions() {
  static const std::vector<Option> options = {
      {"--json", ValueKind::kFlag, "", {}, "the answer as JSON on standard output"},
      {"--print", ValueKind::kFlag, "", {}, "progress on standard error"},
      {"--help", ValueKind::kFlag, "", {}, "this command's help"},
  };
  return options;
}

// The name is compared whole, dashes included. "--name=Shop" therefore matches nothing and is
// refused; the value has to be the next argument.
const Option* findOption(const Command& c, std::string_view name) {
  // The command's own options come first, so open's --print, with its own help text, wins over the
  // global one. Looping over pointers avoids copying the lists; a copy would leave the returned
  // address dangling.
  for (const auto* list : {&c.options, &globalOptions()}) {
    for (const Option& o : *list) {
      if (o.name == name) return &o;
    }
  }
  return nullptr;
}

// Shown as the error when no command word is given at all. It is made from the table, so a new
// listed command appears here without further work.
std::string usageLine() {
  std::string line = "usage: " + std::string(kProgram) + " --cli ";
  // Tracks the first name written rather than the first table entry, so skipped entries cannot
  // leave a stray bar at the start.
  bool first = true;
  for (const Command& c : commands()) {
    // help and --version are listed commands and do appear in the full help; they are left out of
    // this one line only. The names therefore end in "paths|verify".
    if (!c.listed || c.name == "help" || c.name == "--version") continue;
    if (!first) line += '|';
    line += c.name;
    first = false;
  }
  return line + " [id] [options]";
}

// Both playground kinds share one word; how they differ when left out is told by positionalHelp.
// The brackets mark the argument as optional. commandHelp tests for the empty text to avoid
// writing a lone space.
std::string_view positionalWord(const Command& c) {
  switch (c.positional) {
    case Positional::kNone:
      return "";
    case Positional::kPlayground:
    case Positional::kOptionalPlayground:
      return "[<playground>]";
    case Positional::kCommand:
      return "[<command>]";
  }
  // A new Positional value without a case of its own would end up here, and its argument would be
  // absent from the help.
  return "";
}

// Has to be empty for the same kinds as positionalWord: commandHelp prints that word as the
// heading whenever this text is not empty. The playground kinds part here, because leaving the
// argument out means the last used one for start but every one for list.
std::string_view positionalHelp(const Command& c) {
  switch (c.positional) {
    case Positional::kNone:
      return "";
    case Positional::kPlayground:
      return "a playground's id (pg-...) or its name; empty means the playground used last";
    case Positional::kOptionalPlayground:
      return "a playground's id (pg-...) or its name; empty means every playground";
    case Positional::kCommand:
      return "a command whose help to show; empty means the list of all commands";
  }
  return "";
}

// Text for readers only: the status Main returns comes from the error itself, so a new code must
// be added here by hand. Several failures can share a code, as disk-space and disk-full share 15;
// the words in brackets tell them apart.
const std::vector<Described>& exitCodes() {
  static const std::vector<Described> codes = {
      {"0", "success"},
      {"1", "a usage error, or a failure without a code of its own"},
      {"10", "unknown playground (unknown-playground)"},
      {"11", "the playground is busy with another action (busy)"},
      {"12", "no free port on 127.0.0.1 (no-free-port)"},
      {"13", "the site did not become ready (not-ready)"},
      {"14", "the database could not be started or initialised (database-failed)"},
      {"15", "not enough disk space, or the disk is full (disk-space, disk-full)"},
      {"16",
       "a damaged bundle, backup or export file (bundle-invalid, backup-invalid, "
       "no-export-rules, export-rules-invalid, export-invalid)"},
      {"20", "the playground is of another release: update it or use --keep (release-mismatch)"},
      {"21", "no update path to that release (no-update-path)"},
      {"22", "the update failed and the backup was restored (update-failed)"},
      {"23",
       "a restore failed and what was there is kept aside (update-failed-restore-failed, "
       "restore-failed)"},
      {"30", "a confirmation is missing: give --yes (confirmation-missing)"},
  };
  return codes;
}

// Only describes the variables and reads none of them, so a changed name or default has to be
// repeated here. overviewHelp aligns the texts to the longest name, so a longer one needs no other
// change.
const std::vector<Described>& environmentVariables() {
  static const std::vector<Described> vars = {
      {"CORVANE_PLAYGROUND_HOME",
       "the folder that holds the playgrounds (default: $XDG_DATA_HOME/Corvane Playground)"},
      {"CORVANE_PLAYGROUND_ROOT",
       "the folder that holds bundle/ and runtime/ (default: the one above the program's folder)"},
      {"CORVANE_PLAYGROUND_BROWSER", "the program that opens addresses (default: xdg-open)"},
      {"XDG_DATA_HOME", "where the default home lies (default: ~/.local/share)"},
      {"CORVANE_PLAYGROUND_DEBUG_FAIL", "a fault hook for tests: fail at the named step"},
      {"CORVANE_PLAYGROUND_DEBUG_PAUSE", "a fault hook for tests: pause at the named step"},
      {"CORVANE_PLAYGROUND_DEBUG_FREE",
       "a fault hook for tests: the free disk space to assume, in bytes"},
      {"CORVANE_PLAYGROUND_DEBUG_REINSTALL", "a fault hook for tests of the app package update"},
      {"CORVANE_PLAYGROUND_LAUNCHER_INSTANCE", "the window: a separate instance of that name"},
      {"CORVANE_PLAYGROUND_LAUNCHER_TEST", "the window: run unseen, driven by a test script"},
  };
  return vars;
}

// Uses the general code kError, so the slug "usage" is what sets a wrong call apart from other
// failures with that code. The message is taken by value and moved on, which spares a copy of
// freshly formatted text.
Error usageError(std::string message) {
  return Error::coded(code::kError, "usage", std::move(message));
}

}  // namespace pg::cli
