#!/usr/bin/env bash
# Fails when a product file outside src/engine/platform/ calls the operating
# system itself: an operating-system header (<sys/...>, <unistd.h>,
# <fcntl.h>, ...), a POSIX call named as ::call(...), or a C library call that
# opens, moves or removes files (fopen, fseeko, std::rename, a one-argument
# std::remove, ...) or a file stream. The platform layer is where another
# system is one more file, and where files are opened without following
# links: a call beside it is a seam leak and may write through a link.
# Portable reads through std::filesystem may stay.
#
#   tools/check-seam.sh [SRC_DIR]    check a tree (default: this one's src)
#   tools/check-seam.sh --self-test  the check fails on each planted call
#
# The product folders checked are engine (without platform/), base, cli and
# launcher. tools/seam-pending.txt names what (folder/file:what) is still to
# move behind the platform layer; each one moved is taken off the list, and
# nothing may be added to it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pending="$here/seam-pending.txt"
folders=(engine base cli launcher shell)

headers='(sys/[^>]*|unistd\.h|fcntl\.h|dirent\.h|dlfcn\.h|signal\.h|poll\.h|spawn\.h|pwd\.h|grp\.h|termios\.h|netdb\.h|netinet/[^>]*|arpa/[^>]*|linux/[^>]*|sched\.h|syslog\.h|utime\.h)'
posix='stat|lstat|fstat|fstatat|statvfs|open|openat|creat|close|read|write|pread|pwrite|lseek|fsync|fdatasync|ftruncate|truncate|unlink|unlinkat|rename|renameat|renameat2|link|linkat|symlink|readlink|mkdir|mkdirat|rmdir|chmod|fchmod|chown|fchown|utimensat|access|faccessat|realpath|opendir|fdopendir|readdir|mmap|munmap|dup|dup2|dup3|pipe|pipe2|fcntl|ioctl|flock|fork|vfork|execv|execvp|execve|execl|execlp|posix_spawn|posix_spawnp|waitpid|wait|kill|killpg|getpid|getppid|setsid|setpgid|prctl|sigaction|sigprocmask|signal|raise|alarm|socket|connect|bind|listen|accept|accept4|poll|select|sleep|usleep|nanosleep|isatty|getcwd|chdir|umask|getuid|geteuid|dlopen|dlsym|dlclose'
cstdio='fopen|fdopen|freopen|fseeko|fseek|ftello|tmpfile|popen|system|rename'

# "file:what" for every call found in one file, comments left out.
scan() {
  local file="$1" rel="$2"
  # Line comments go first so that a call named in a comment is no call.
  sed -E 's#//.*$##' "$file" | grep -noE \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*<$headers>|(^|[^A-Za-z0-9_])::($posix)[[:space:]]*\\(|(^|[^A-Za-z0-9_.>:])(std::|::)?($cstdio)[[:space:]]*\\(|std::remove[[:space:]]*\\([^,()]*(\\([^()]*\\))?[^,()]*\\)|std::[io]?fstream|std::(ifstream|ofstream)" |
    while IFS= read -r hit; do
      local what="${hit#*:}"
      what="$(printf '%s' "$what" | sed -E 's/^[^#<:A-Za-z]*//; s/^#[[:space:]]*include[[:space:]]*//; s/[[:space:]]*\(.*$/(/')"
      printf '%s:%s\n' "$rel" "$what"
    done
}

check() {
  local src="$1" dir file rel line bad=""
  for dir in "${folders[@]}"; do
    [ -d "$src/$dir" ] || continue
    while IFS= read -r -d '' file; do
      rel="${file#"$src"/}"
      while IFS= read -r line; do
        [ -n "$line" ] || continue
        grep -qxF "$line" "$pending" 2>/dev/null && continue
        bad+="  $line"$'\n'
      done < <(scan "$file" "$rel")
    done < <(find "$src/$dir" -path "$src/engine/platform" -prune -o -type f \
               \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z)
  done
  if [ -n "$bad" ]; then
    printf 'check-seam: operating-system calls outside src/engine/platform/ (use the platform layer):\n%s' "$bad" >&2
    return 1
  fi
}

if [ "${1:-}" = "--self-test" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp -r "$here/../src" "$work/src"
  check "$work/src" || { echo "check-seam: self-test: the tree itself fails" >&2; exit 1; }
  # Each plant alone must fail the check; the commented one alone must not.
  plants=(
    'engine/errors.cpp|#include <unistd.h>'
    'engine/errors.cpp|static int planted(const char* p) { struct stat s; return ::stat(p, &s); }'
    'base/fs.cpp|static void* planted(const char* p) { return fopen(p, "r"); }'
    'cli/cli.cpp|static int planted(FILE* f) { return ::fseeko(f, 0, SEEK_SET); }'
    'launcher/app.cpp|static int planted(const char* a, const char* b) { return std::rename(a, b); }'
    'engine/model.cpp|static int planted(const char* p) { return std::remove(p); }'
    'base/json.cpp|static void planted() { std::ofstream out("x"); }'
  )
  for plant in "${plants[@]}"; do
    target="$work/src/${plant%%|*}"
    cp "$target" "$work/keep"
    printf '%s\n' "${plant#*|}" >>"$target"
    if check "$work/src" 2>/dev/null; then
      echo "check-seam: self-test: a planted '${plant#*|}' in ${plant%%|*} passed" >&2
      exit 1
    fi
    cp "$work/keep" "$target"
  done
  target="$work/src/engine/errors.cpp"
  printf '// ::stat(path) and fopen(path) are named here, not called\n' >>"$target"
  check "$work/src" || { echo "check-seam: self-test: a call named in a comment failed" >&2; exit 1; }
  echo "check-seam: self-test passed"
  exit 0
fi

src="${1:-$here/../src}"
[ -d "$src" ] || { echo "check-seam: $src is not a folder" >&2; exit 2; }
check "$src"
