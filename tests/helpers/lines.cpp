// Writes "line 1" to "line N" on standard output and exits; with "hold" it
// waits to be killed instead of exiting.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 0;
  for (int i = 1; i <= n; ++i) std::printf("line %d\n", i);
  std::fflush(stdout);
  if (argc > 2 && std::strcmp(argv[2], "hold") == 0) {
    for (;;) pause();
  }
  return 0;
}
