// Records failure events for a playground folder in a loop, as a command-line
// run that fails would: engine_failurewriter <playground dir> <count> <tag>.
// Every message is long and multi-byte, so a torn line would show.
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
  for (long i = 0; i < count; ++i) pg::RecordFailure(p, "start", pg::Error::plain(text));
  return 0;
}
