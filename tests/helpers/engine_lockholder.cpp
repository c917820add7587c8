// Takes a playground's lock through the engine and holds it until killed.
// Arguments: home folder, playground identifier, action. Writes "locked" once
// it holds the lock; on failure writes the code and message and also stays
// until killed: taking a lock is quick enough that a loser which ended at once
// could be gone before the test's start of it had found it running.
#include <unistd.h>

#include <cstdio>

#include "engine/lock.h"

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  pg::Playground p;
  p.env.Home = argv[1];
  p.ID = argv[2];
  p.Dir = std::string(argv[1]) + "/playgrounds/" + argv[2];
  auto held = pg::lock(p, argv[3]);
  if (!held) {
    auto info = pg::ExitCode(&held.error());
    std::printf("error %d %s\n", info.code, held.error().text().c_str());
    std::fflush(stdout);
    for (;;) pause();
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) pause();
}
