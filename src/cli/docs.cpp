// Completions for bash, zsh and fish and the manual page, written from the
// command table.
//
// A playground position is completed with the identifiers (and, where the
// shell shows descriptions, the names) that `--cli list --json` answers. The
// scripts read that answer line by line: its members are indented by one
// tab per level, so a playground's own "id" and "name" are the members
// indented by exactly three tabs; the lines are only compared and cut, never
// evaluated, so a name cannot run anything.
#include "cli/docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "cli/commands.h"

namespace pg::cli {

namespace {

// Text in single quotes for any of the three shells.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside these quotes, so the string is closed, an escaped quote
      // added and the string opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// fish reads '\'' differently inside single quotes: it escapes with \' there.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // The backslash is escaped as well, since fish would otherwise read it together with the
    // character after it: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The result goes into word lists that the shells split at blanks, and nothing is quoted here, so
// a name must hold no blanks or quotes.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Every command word the shells offer (the second spellings too, which
// the dispatcher accepts).
std::vector<std::string> commandWords() {
  std::vector<std::string> words;
  for (const Command& c : commands()) words.emplace_back(c.name);
  return words;
}

// The value options of every command, by name; an option's name means one
// thing in every command that has it.
std::vector<const Option*> valueOptions() {
  std::vector<const Option*> out;
  std::set<std::string_view> seen;
  for (const Command& c : commands()) {
    for (const Option& o : c.options) {
      // The insert succeeds only the first time a name is seen, so the first command with an
      // option supplies its kind and choices for all of them. The pointers lead into the command
      // table, which must outlive the list.
      if (o.takesValue() && seen.insert(o.name).second) out.push_back(&o);
    }
  }
  return out;
}

std::vector<std::string> optionNames(const Command& c) {
  std::vector<std::string> names;
  for (const Option& o : c.options) names.emplace_back(o.name);
  for (const Option& o : globalOptions()) {
    // A command's own option comes first and hides a global one of the same name, so no name is
    // offered twice on that account.
    if (std::find(names.begin(), names.end(), o.name) == names.end()) names.emplace_back(o.name);
  }
  return names;
}

// These words are a contract with the generated scripts: bash and zsh branch on them in "case
// $takes", and fishCompletion compares them when it groups the commands. A changed word must be
// changed there too. Required and optional playgrounds complete alike.
std::string_view takes(const Command& c) {
  switch (c.positional) {
    case Positional::kNone:
      return "none";
    case Positional::kPlayground:
    case Positional::kOptionalPlayground:
      return "playground";
    case Positional::kCommand:
      return "command";
  }
  return "none";
}

}  // namespace

// The script is put together in order: a fixed head, one case branch per command that sets options
// and takes, one branch per value option for the word before the cursor, and last the option names
// or the positional argument. Each part relies on variables set by the one before.
std::string bashCompletion() {
  // Shell braces are doubled because fmt::format reads single ones as its own fields; text
  // appended without format keeps them single. In the id reader, a line with three tabs and "id":
  // "pg-1", is cut up to the opening quote and again from the next quote, which leaves pg-1.
  std::string s = fmt::format(
      "# bash completion for {0}, made from its command table\n"
      "\n"
      "# The identifiers of the playgrounds, as the program lists them.\n"
      "_corvane_playground_ids() {{\n"
      "  local line\n"
      "  while IFS= read -r line; do\n"
      "    case $line in\n"
      "      $'\\t\\t\\t\"id\": \"'*)\n"
      "        line=${{line#*'\"id\": \"'}}\n"
      "        printf '%s\\n' \"${{line%%\\\"*}}\"\n"
      "        ;;\n"
      "    esac\n"
      "  done < <(\"${{COMP_WORDS[0]}}\" --cli list --json 2>/dev/null)\n"
      "}}\n"
      "\n"
      "_corvane_playground() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}\n"
      "  COMPREPLY=()\n"
      "  if (( COMP_CWORD == 1 )); then\n"
      "    COMPREPLY=($(compgen -W '--cli --help -h --version' -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n"
      "  [[ ${{COMP_WORDS[1]}} == --cli ]] || return 0\n"
      "  if (( COMP_CWORD == 2 )); then\n"
      "    COMPREPLY=($(compgen -W \"{1}\" -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n"
      "  local cmd=${{COMP_WORDS[2]}} options takes\n"
      "  case $cmd in\n",
      kProgram, joinNames(commandWords()));
  // Second spellings get a branch of their own, so they complete like the listed ones. A word with
  // no branch ends the function with nothing offered.
  for (const Command& c : commands()) {
    s += fmt::format("    {}) options='{}'; takes={} ;;\n", shellQuote(c.name),
                     joinNames(optionNames(c)), takes(c));
  }
  s += "    *) return 0 ;;\n  esac\n  case $prev in\n";
  // Collects the names as one case pattern, such as --file|--name, for the loop over earlier words
  // further down. At least one value option must exist, since bash rejects an empty pattern.
  std::string valueNames;
  for (const Option* o : valueOptions()) {
    valueNames += (valueNames.empty() ? "" : "|") + std::string(o->name);
    std::string action;
    if (o->kind == ValueKind::kChoice) {
      std::vector<std::string> choices(o->choices.begin(), o->choices.end());
      action = fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))", joinNames(choices));
    } else if (o->kind == ValueKind::kFile) {
      // Splitting at newlines only keeps a file name with blanks in one piece; "local" ends the
      // change with the function.
      action = "local IFS=$'\\n'; COMPREPLY=($(compgen -f -- \"$cur\"))";
    } else {
      // The colon is the shell's empty command. The branch still returns after it, so no
      // playground is offered where free text is expected.
      action = ":";  // free text: nothing to offer
    }
    // The test with blanks on both sides matches whole names only, and a command without this
    // option falls through to the steps below.
    s += fmt::format(
        "    {})\n      [[ \" $options \" == *\" {} \"* ]] && {{ {}; return 0; }}\n      ;;\n",
        o->name, o->name, action);
  }
  // Counting starts at 3 because words 0 to 2 are the program, --cli and the command. A value
  // option skips the word after it, so in "--cli import --file a.zip" the file is not taken for a
  // positional argument. In "--cli start pg-1" followed by a new word, pg-1 is found and nothing
  // more is offered.
  s += fmt::format(
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n"
      "  # One positional argument at most: none is offered once it is there.\n"
      "  local i word\n"
      "  for (( i = 3; i < COMP_CWORD; i++ )); do\n"
      "    word=${{COMP_WORDS[i]}}\n"
      "    case $word in\n"
      "      {0}) (( i++ )) ;;\n"
      "      -*) ;;\n"
      "      *) return 0 ;;\n"
      "    esac\n"
      "  done\n"
      "  case $takes in\n"
      "    playground) COMPREPLY=($(compgen -W \"$(_corvane_playground_ids)\" -- \"$cur\")) ;;\n"
      "    command) COMPREPLY=($(compgen -W \"{1}\" -- \"$cur\")) ;;\n"
      "  esac\n"
      "  return 0\n"
      "}}\n"
      "\n"
      "complete -F _corvane_playground {2}\n",
      valueNames, joinNames(commandWords()), kProgram);
  return s;
}

// zsh finds the completion by its #compdef tag, which must stay the first line. Its words count
// from 1, so --cli is words[2] and the command words[3], one higher than in the bash script. The
// id is held until the "name" line comes, so the listing must print "id" before "name". Colons in
// a name are escaped because _describe splits entries at a colon.
std::string zshCompletion() {
  std::string s = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}, made from its command table\n"
      "\n"
      "# The playgrounds as id:name, as the program lists them.\n"
      "_corvane_playground_ids() {{\n"
      "  local line id name\n"
      "  local -a entries\n"
      "  for line in ${{(f)\"$(${{words[1]}} --cli list --json 2>/dev/null)\"}}; do\n"
      "    case $line in\n"
      "      $'\\t\\t\\t\"id\": \"'*)\n"
      "        id=${{line#*'\"id\": \"'}}; id=${{id%%\\\"*}} ;;\n"
      "      $'\\t\\t\\t\"name\": \"'*)\n"
      "        name=${{line#*'\"name\": \"'}}; name=${{name%\\\"*}}\n"
      "        [[ -n $id ]] && entries+=(\"$id:${{name//:/\\\\:}}\") ;;\n"
      "    esac\n"
      "  done\n"
      "  _describe -t playgrounds 'playground' entries\n"
      "}}\n"
      "\n"
      "_corvane_playground() {{\n"
      "  if (( CURRENT == 2 )); then\n"
      "    local -a first=('--cli:the command line' '--help:the help of the command line'\n"
      "                    '-h:the help of the command line' '--version:the release and the "
      "runtime programs')\n"
      "    _describe -t options 'option' first\n"
      "    return\n"
      "  fi\n"
      "  [[ ${{words[2]}} == --cli ]] || return 1\n"
      "  if (( CURRENT == 3 )); then\n"
      "    local -a cmds=(\n",
      kProgram);
  for (const Command& c : commands()) {
    // The menu shows listed commands only; the branches made next cover the second spellings too,
    // so those still complete once typed.
    if (!c.listed) continue;
    s += fmt::format("      {}\n", shellQuote(fmt::format("{}:{}", c.name, c.summary)));
  }
  s += "    )\n    _describe -t commands 'command' cmds\n    return\n  fi\n"
       "  local -a opts\n  local takes\n  case ${words[3]} in\n";
  for (const Command& c : commands()) {
    s += fmt::format("    {})\n      opts=(", shellQuote(c.name));
    std::vector<std::string> names = optionNames(c);
    for (const auto& n : names) {
      // The pointer is used unchecked: n comes from the command's own options or the global ones,
      // so findOption must find both kinds.
      const Option* o = findOption(c, n);
      s += fmt::format(" {}", shellQuote(fmt::format("{}:{}", n, o->help)));
    }
    s += fmt::format(" )\n      takes={} ;;\n", takes(c));
  }
  s += "    *) return 1 ;;\n  esac\n  case ${words[CURRENT-1]} in\n";
  for (const Option* o : valueOptions()) {
    std::string action;
    if (o->kind == ValueKind::kChoice) {
      action = "compadd --";
      for (auto v : o->choices) action += fmt::format(" {}", v);
    } else if (o->kind == ValueKind::kFile) {
      action = "_files";
    } else {
      // Free text cannot be completed, so zsh shows the placeholder as a hint instead.
      action = fmt::format("_message {}", shellQuote(o->placeholder));
    }
    // The (I) subscript gives the index of a matching entry, or 0 if there is none, so a value is
    // offered only if the command has the option. Entries read name:help, and the colon in the
    // pattern keeps --to from matching a longer name that starts the same.
    s += fmt::format("    {})\n      if (( ${{opts[(I){}:*]}} )); then {}; return; fi ;;\n",
                     o->name, o->name, action);
  }
  // The closing call is needed because zsh autoloads the file as a function: its body runs on the
  // first completion, and without the call that one would offer nothing.
  s += fmt::format(
      "  esac\n"
      "  if [[ $PREFIX == -* ]]; then\n"
      "    _describe -t options 'option' opts\n"
      "    return\n"
      "  fi\n"
      "  case $takes in\n"
      "    playground) _corvane_playground_ids ;;\n"
      "    command) compadd -- {} ;;\n"
      "  esac\n"
      "}}\n"
      "\n"
      "_corvane_playground \"$@\"\n",
      joinNames(commandWords()));
  return s;
}

// Unlike the other two scripts, this one has no central function: it is a list of "complete"
// rules, each with a condition that fish runs while completing. The helper functions must
// therefore be defined in the same script as the rules.
std::string fishCompletion() {
  // commandline -opc gives the words before the cursor without the one being typed, so a count of
  // 2 means the program and --cli are there and a command is due. In a match, $m[1] is the whole
  // text and $m[2] the part in parentheses. The rule with -f alone turns file names off for the
  // program.
  std::string s = fmt::format(
      "# fish completion for {0}, made from its command table\n"
      "\n"
      "function __corvane_playground_needs_command\n"
      "    set -l w (commandline -opc)\n"
      "    test (count $w) -eq 2; and test \"$w[2]\" = --cli\n"
      "end\n"
      "\n"
      "function __corvane_playground_using\n"
      "    set -l w (commandline -opc)\n"
      "    test (count $w) -ge 3; and test \"$w[2]\" = --cli; and contains -- $w[3] $argv\n"
      "end\n"
      "\n"
      "# The playgrounds as id, a tab and the name, as the program lists them.\n"
      "function __corvane_playground_ids\n"
      "    set -l prog (commandline -opc)[1]\n"
      "    set -l id\n"
      "    $prog --cli list --json 2>/dev/null | while read -l line\n"
      "        if set -l m (string match -r '^\\t\\t\\t\"id\": \"([^\"]*)\"' -- $line)\n"
      "            set id $m[2]\n"
      "        else if set -l m (string match -r '^\\t\\t\\t\"name\": \"(.*)\",?$' -- $line)\n"
      "            test -n \"$id\"; and printf '%s\\t%s\\n' $id $m[2]\n"
      "        end\n"
      "    end\n"
      "end\n"
      "\n"
      "complete -c {0} -f\n"
      "complete -c {0} -n 'test (count (commandline -opc)) -eq 1' -l cli -d 'the command line'\n"
      "complete -c {0} -n 'test (count (commandline -opc)) -eq 1' -l help -s h -d 'the help'\n"
      "complete -c {0} -n 'test (count (commandline -opc)) -eq 1' -l version -d 'the release'\n",
      kProgram);
  for (const Command& c : commands()) {
    if (!c.listed) continue;
    s += fmt::format("complete -c {} -n __corvane_playground_needs_command -a {} -d {}\n", kProgram,
                     fishQuote(c.name), fishQuote(c.summary));
  }
  std::vector<std::string> playgroundCommands, commandCommands;
  for (const Command& c : commands()) {
    if (takes(c) == "playground") playgroundCommands.emplace_back(c.name);
    if (takes(c) == "command") commandCommands.emplace_back(c.name);
    for (const auto& n : optionNames(c)) {
      const Option* o = findOption(c, n);
      // fish takes a long option without its dashes, so --to is written as "-l to". Each option
      // name must therefore start with two dashes.
      std::string line =
          fmt::format("complete -c {} -n {} -l {}", kProgram,
                      fishQuote("__corvane_playground_using " + std::string(c.name)), n.substr(2));
      // -x asks for a value and offers no files; -r -F asks for one and turns file names back on
      // against the general -f. An option without a value gets neither, so fish does not wait for
      // a word after it.
      if (o->kind == ValueKind::kChoice) {
        std::vector<std::string> choices(o->choices.begin(), o->choices.end());
        line += fmt::format(" -x -a {}", fishQuote(joinNames(choices)));
      } else if (o->kind == ValueKind::kFile) {
        line += " -r -F";
      } else if (o->kind == ValueKind::kText) {
        line += " -x";
      }
      s += line + fmt::format(" -d {}\n", fishQuote(o->help));
    }
  }
  // All command names go into one condition, as arguments among which the helper looks for the
  // typed command. The single quotes around the call in parentheses delay it, so the playgrounds
  // are listed at completion and not when the script is loaded.
  s += fmt::format("complete -c {} -n {} -a '(__corvane_playground_ids)'\n", kProgram,
                   fishQuote("__corvane_playground_using " + joinNames(playgroundCommands)));
  // Only listed commands are offered as an argument here, while the bash and zsh scripts offer the
  // second spellings as well.
  std::vector<std::string> listedWords;
  for (const Command& c : commands()) {
    if (c.listed) listedWords.emplace_back(c.name);
  }
  s += fmt::format("complete -c {} -n {} -a {}\n", kProgram,
                   fishQuote("__corvane_playground_using " + joinNames(commandCommands)),
                   fishQuote(joinNames(listedWords)));
  return s;
}

namespace {

// Text for a line of running text in the man macros: backslashes and
// dashes escaped, and a line never starts with a control character.
std::string roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      // \e prints a backslash, where a bare one would start an escape. \- prints a real minus, so
      // an option copied from the page can be typed: --cli becomes \-\-cli.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // \& has no width but moves the dot or quote away from the line start, where roff would read a
  // macro: .profile becomes \&.profile. Only the first character is checked, so the text passed in
  // must be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

// Macros count only at the start of a line, so each piece must end with a newline before the next
// begins. Text from the tables goes through roff(), while literals with macros are escaped by
// hand, since roff() would spoil their backslashes.
std::string manPage() {
  std::string p;
  // The empty third argument is the date, so the page depends only on the tables and this code.
  p += ".TH CORVANE\\-PLAYGROUND 1 \"\" \"Corvane Playground\" \"User Commands\"\n";
  p += ".SH NAME\ncorvane\\-playground \\- create and supervise local playground sites\n";
  p += ".SH SYNOPSIS\n";
  p += ".B corvane\\-playground\n.br\n";
  p += ".B corvane\\-playground \\-\\-cli\n.I command\n.RI [ playground ]\n.RI [ options ]\n.br\n";
  p += ".B corvane\\-playground\n.RB [ \\-\\-help | \\-h | \\-\\-version ]\n";
  p += ".SH DESCRIPTION\n";
  p += roff(
           "The playground supervisor creates and supervises local playgrounds: disposable sites "
           "carrying the Corvane extension, each with its own MariaDB server, PHP-FPM and Caddy, "
           "reachable only on 127.0.0.1. Started without arguments it opens its window; with "
           "--cli it runs one command and exits with the command's code.") +
       "\n.PP\n";
  p += roff(
           "A playground argument is a playground's id (pg-...) or its name, when exactly one "
           "playground has that name; left out, it is the playground used last.") +
       "\n";
  p += ".SH COMMANDS\n";
  for (const Command& c : commands()) {
    if (!c.listed) continue;
    // .TP takes the next line as the tag and the text after it as the indented body, so the name
    // line must come directly before the summary.
    p += ".TP\n.B " + roff(c.name);
    if (auto w = positionalWord(c); !w.empty()) p += " " + roff(w);
    p += "\n" + roff(c.summary) + "\n";
    if (auto h = positionalHelp(c); !h.empty()) p += ".br\n" + roff(h) + "\n";
    if (!c.options.empty()) {
      // .RS indents the options below their command and .RE takes that back. The two must stay
      // paired, or the commands after it would drift to the right.
      p += ".RS\n";
      for (const Option& o : c.options) {
        p += ".TP\n.B " + roff(o.synopsis()) + "\n" + roff(o.help) + "\n";
      }
      p += ".RE\n";
    }
  }
  // The global options are described once here; the command entries above go through c.options
  // alone.
  p += ".SH OPTIONS\n" + roff("Every command takes these:") + "\n";
  for (const Option& o : globalOptions()) {
    p += ".TP\n.B " + roff(o.synopsis()) + "\n" + roff(o.help) + "\n";
  }
  p += ".SH EXIT STATUS\n";
  for (const Described& d : exitCodes()) {
    p += ".TP\n.B " + roff(d.name) + "\n" + roff(d.help) + "\n";
  }
  p += ".SH ENVIRONMENT\n";
  for (const Described& d : environmentVariables()) {
    p += ".TP\n.B " + roff(d.name) + "\n" + roff(d.help) + "\n";
  }
  p += ".SH EXAMPLES\n";
  for (const Command& c : commands()) {
    if (!c.listed) continue;
    // .EX and .EE keep the example on its line without filling. The table's example holds only
    // what follows --cli, and the program name is put before it.
    p += ".PP\n.EX\n" + roff(fmt::format("{} --cli {}", kProgram, c.example)) + "\n.EE\n";
  }
  p += ".SH SEE ALSO\n" + roff(fmt::format("{} --cli help <command>", kProgram)) + "\n";
  return p;
}

}  // namespace pg::cli
