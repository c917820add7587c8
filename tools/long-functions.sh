#!/usr/bin/env bash
# Lists the functions longer than 80 lines (C++ and PHP) in the folders given
# and fails when one of them does not say why it is that long. A function a
# reader cannot follow in one screen is split along its steps; the few that
# read better whole carry, in the comment right above them, a line
#   // long-function: <why it stays whole>
#
#   tools/long-functions.sh [--max N] [--all] DIR...   check these folders
#   tools/long-functions.sh --self-test                the check fails on a planted function
#
# --all lists the marked ones too. The count runs from the line that begins
# the function's head to its closing brace. Braces are counted outside
# comments, string and character literals (raw strings included), which is
# all the parsing the project's own sources need.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

scan() {
  python3 - "$@" <<'PY'
import os, re, sys

args = sys.argv[1:]
limit, show_all, dirs = 80, False, []
while args:
    a = args.pop(0)
    if a == "--max":
        limit = int(args.pop(0))
    elif a == "--all":
        show_all = True
    else:
        dirs.append(a)

MARK = re.compile(r"(//|#)\s*long-function:\s*\S")
SCOPE = re.compile(r"\b(namespace|class|struct|union)\b")


def code_of(text, php):
    """The text with comments and literals blanked, line breaks kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        nxt = text[i + 1] if i + 1 < n else ""
        if c == "/" and nxt == "/" or php and c == "#" and nxt != "[":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and nxt == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif not php and c == "R" and nxt == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A C++ digit separator (1'000) is no literal.
            if c == "'" and not php and i > 0 and text[i - 1].isalnum() and nxt.isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    php = path.endswith(".php")
    code = code_of(text, php)
    if not php:
        # Preprocessor lines (with their continuations) hold no functions.
        code = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)
    lines = text.split("\n")
    stack = []  # "scope", "fn" or "block"
    head_start = None  # offset where the present head began
    found = []
    line = 1
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
            continue
        if c == "{":
            inside = any(s[0] == "fn" for s in stack)
            head = code[head_start:i] if head_start is not None else ""
            if inside:
                stack.append(("block", 0, ""))
            elif SCOPE.search(head) and "(" not in head.split("{")[-1].split(SCOPE.search(head).group(0))[0]:
                stack.append(("scope", 0, ""))
            elif "(" in head and not re.search(r"=\s*$", head.strip()) and not re.match(r"\s*(enum|extern\s*\"C\")\b", head):
                start = code.count("\n", 0, head_start) + 1
                m = re.search(r"([A-Za-z_~][\w:~<>]*)\s*\(", head)
                stack.append(("fn", start, m.group(1) if m else "?"))
            else:
                stack.append(("block", 0, ""))
            head_start = None
        elif c == "}":
            if stack:
                kind, start, name = stack.pop()
                if kind == "fn":
                    length = line - start + 1
                    if length > limit:
                        k = start - 2
                        marked = any(MARK.search(l) for l in lines[start - 1:line])
                        while not marked and k >= 0 and lines[k].strip().startswith(("//", "#", "*", "/*")):
                            marked = bool(MARK.search(lines[k]))
                            k -= 1
                        found.append((path, start, name, length, marked))
            head_start = None
        elif c == ";":
            if not any(s[0] == "fn" for s in stack):
                head_start = None
        elif head_start is None and not c.isspace():
            head_start = i
    return found


bad = 0
for d in dirs:
    for root, _, files in sorted(os.walk(d)):
        for f in sorted(files):
            if not f.endswith((".cpp", ".h", ".php")):
                continue
            for path, start, name, length, marked in functions(os.path.join(root, f)):
                if marked and not show_all:
                    continue
                print(f"{path}:{start}: {name} ({length} lines){' (marked)' if marked else ''}")
                bad += 0 if marked else 1
if bad:
    print(f"long-functions: {bad} function(s) over {limit} lines without a long-function: line saying why",
          file=sys.stderr)
    sys.exit(1)
PY
}

if [ "${1:-}" = "--self-test" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/src"
  {
    printf 'namespace pg {\nint shortOne() {\n  return 1;\n}\n'
    printf 'int longOne(int x) {\n'
    for i in $(seq 1 85); do printf '  x += %d;  // a brace in a comment {\n  const char* s%d = "}";\n' "$i" "$i"; done
    printf '  return x;\n}\n}  // namespace pg\n'
  } >"$work/src/planted.cpp"
  if out="$(scan "$work/src" 2>&1)"; then
    echo "long-functions: self-test: a planted long function passed" >&2
    exit 1
  fi
  grep -q "planted.cpp:5: longOne (173 lines)" <<<"$out" ||
    { echo "long-functions: self-test: unexpected report: $out" >&2; exit 1; }
  grep -q shortOne <<<"$out" && { echo "long-functions: self-test: a short function was listed" >&2; exit 1; }
  sed -i 's|^int longOne|// Kept whole for the test.\n// long-function: a planted example\nint longOne|' "$work/src/planted.cpp"
  scan "$work/src" >/dev/null || { echo "long-functions: self-test: the marker was not honoured" >&2; exit 1; }
  exit 0
fi

[ $# -gt 0 ] || set -- "$here/../src/engine" "$here/../src/cli"
scan "$@"
