// Ends a while after its SIGTERM, as a server finishing its work does: says
// "ready", and once told to end writes "term <t>", waits the milliseconds
// of its first argument (100 by default), writes "end <t>" and exits 0. Each
// <t> is the system's monotonic clock in microseconds, the same for every
// process, so that a test can put the ends of several in order.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
volatile sig_atomic_t told = 0;
void onTerm(int) { told = 1; }

long long micros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
}  // namespace

int main(int argc, char** argv) {
  const long ms = argc > 1 ? std::atol(argv[1]) : 100;
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  while (told == 0) pause();
  std::printf("term %lld\n", micros());
  std::fflush(stdout);
  timespec pauseFor{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pauseFor, &pauseFor) != 0) {
  }
  std::printf("end %lld\n", micros());
  std::fflush(stdout);
  return 0;
}
