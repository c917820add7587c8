// A stand-in for PHP-FPM: forks workers into its own process group and titles
// them like PHP does ("php-fpm: pool <pool>"). Arguments are pairs of a pool
// name and a worker count. Once every worker carries its title it writes
// "worker <pid> <pool>" for each and "ready"; all then wait to be killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ps shows /proc/<pid>/cmdline, which is the memory of the argument strings.
void setTitle(int argc, char** argv, const std::string& title) {
  char* start = argv[0];
  char* end = argv[argc - 1] + std::strlen(argv[argc - 1]);
  size_t room = static_cast<size_t>(end - start);
  std::memset(start, 0, room);
  std::memcpy(start, title.data(), title.size() < room ? title.size() : room);
  prctl(PR_SET_NAME, "php-fpm", 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  std::vector<std::pair<int, std::string>> workers;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string pool = argv[i];
    int count = std::atoi(argv[i + 1]);
    for (int k = 0; k < count; ++k) {
      pid_t pid = fork();
      if (pid < 0) return 1;
      if (pid == 0) {
        close(ready[0]);
        setTitle(argc, argv, "php-fpm: pool " + pool);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        close(ready[1]);
        for (;;) pause();
      }
      workers.emplace_back(pid, pool);
    }
  }
  close(ready[1]);
  for (size_t i = 0; i < workers.size(); ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
  }
  setTitle(argc, argv, "php-fpm: master process");
  for (auto& [pid, pool] : workers) std::printf("worker %d %s\n", pid, pool.c_str());
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
