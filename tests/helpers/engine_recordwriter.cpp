// Rewrites one record with writeJSON in a loop until killed, alternating
// between versions whose content is easy to check: {"version": n, "fill":
// 64 KiB of the letter for n}. Writes "running" after the first few records.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  for (long n = 0;; ++n) {
    pg::Json j = pg::Json::object();
    j["version"] = n;
    j["fill"] = std::string(64 * 1024, static_cast<char>('a' + n % 26));
    if (!pg::writeJSON(argv[1], j, 0600)) return 1;
    if (n == 3) {
      std::printf("running\n");
      std::fflush(stdout);
    }
  }
}
