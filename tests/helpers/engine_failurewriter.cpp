// Records failure events for a playground folder in a loop, as a command-line
// run that fails would: engine_failurewriter <playground dir> <count> <tag>
// [<gate file>]. Every message is long and multi-byte, so a torn line would
// show. With a gate it writes only once that file exists (at most a minute
// later), so that two writers started one after the other write at once,
// and neither ends before its starter saw it run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/events.h"

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  pg::Playground p;
  p.Dir = argv[1];
  p.ID = "pg-0000000000";
  p.lastStep = "web";
  long count = std::strtol(argv[2], nullptr, 10);
  std::string text = std::string("writer ") + argv[3] + " ";
  for (int i = 0; i < 280; ++i) text += "\xc3\xa9";  // é
  if (argc > 4) {
    struct stat st;
    for (int i = 0; i < 6000 && ::stat(argv[4], &st) != 0; ++i) ::usleep(10000);
  }
  for (long i = 0; i < count; ++i) pg::RecordFailure(p, "start", pg::Error::plain(text));
  return 0;
}
