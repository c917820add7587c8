// Waits until it is killed. With "--report" it first writes what it was given:
// its environment, working folder, standard input, open descriptors, whether
// it leads its own session and process group, and any signal it has blocked
// or ignored. "--report-only" writes the same and exits 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  const bool only = argc > 1 && std::strcmp(argv[1], "--report-only") == 0;
  if (only || (argc > 1 && std::strcmp(argv[1], "--report") == 0)) {
    for (char** e = environ; *e; ++e) std::printf("env %s\n", *e);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) std::printf("cwd %s\n", cwd);
    char in[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
    if (n > 0) std::printf("stdin %.*s\n", static_cast<int>(n), in);
    DIR* d = opendir("/proc/self/fd");
    int own = d ? dirfd(d) : -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      std::printf("fd %s\n", e->d_name);
    }
    if (d) closedir(d);
    std::printf("session-leader %s\n", getsid(0) == getpid() ? "yes" : "no");
    std::printf("group-leader %s\n", getpgrp() == getpid() ? "yes" : "no");
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&mask, s) == 1) std::printf("blocked %d\n", s);
      struct sigaction sa;
      if (s < SIGRTMIN && sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
        std::printf("ignored %d\n", s);
      }
    }
    if (only) return 0;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
