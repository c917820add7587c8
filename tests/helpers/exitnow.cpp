// Exits at once with status 2, like a server given a wrong argument.
#include <cstdio>

int main() {
  std::fputs("exitnow: unknown option --bogus\n", stderr);
  return 2;
}
