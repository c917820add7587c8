// Ignores SIGTERM (with "all": every signal that can be ignored), says
// "ready" once it does, and then waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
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
