// One Overview call of the launcher with the playgrounds of a home, beside
// reading their records alone (the yardstick): medians of repeated calls.
//   overview_bench ROOT HOME RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "launcher/app.h"

namespace {

// Times two tasks alike, so the launcher's call can be set against bare file reading. main builds
// one App and hands each task to medianMs, which sorts the times and returns the middle one. With
// 4 runs that is index 2, the third smallest.
template <class F>
double medianMs(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: overview_bench ROOT HOME RUNS\n");
    return 2;
  }
  // atoi gives 0 for text that is no number; the floor of 1 keeps medianMs from indexing an empty
  // vector.
  int runs = std::max(1, std::atoi(argv[3]));
  pg::launcher::App app(argv[1], argv[2]);
  size_t count = app.Overview().playgrounds.size();
  // dump is inside the timed part, so writing the reply as text counts too.
  double overview = medianMs(runs, [&] { (void)app.Call("Overview", pg::Json::array()).dump(); });
  std::string dir = pg::joinPath(argv[2], "playgrounds");
  double records = medianMs(runs, [&] {
    auto names = pg::listDir(dir);
    if (!names) return;
    for (const auto& n : *names) (void)pg::readFile(pg::joinPath(pg::joinPath(dir, n), "playground.json"));
  });
  std::printf("%-36s median %6.1f ms   aim %-8s (%d runs)\n",
              ("one Overview call (" + std::to_string(count) + ")").c_str(), overview, "< 50", runs);
  std::printf("%-36s median %6.1f ms   aim %-8s (%d runs)\n",
              ("  yardstick: reading the records (" + std::to_string(count) + ")").c_str(), records, "", runs);
  return 0;
}
