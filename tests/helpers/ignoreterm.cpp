// Ignores SIGTERM (with "all": every signal that can be ignored), says
// "ready" once it does, and then waits to be killed. With "once" it loses
// only the first SIGTERM, as a server still setting itself up does, and
// ends at the second.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
volatile sig_atomic_t terms = 0;
void onTerm(int) {
  terms = terms + 1;
  if (terms >= 2) _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "once") == 0) {
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  bool all = argc > 1 && std::strcmp(argv[1], "all") == 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGTERM || (all && sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD)) {
      signal(sig, SIG_IGN);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
