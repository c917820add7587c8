// Runs the database tool on a playground as the supervisor does (the dump
// compressed by the supervisor), for the benchmarks:
//   engine_dbtool ID COMMAND [FILE] [DATABASE]
// with CORVANE_PLAYGROUND_ROOT and CORVANE_PLAYGROUND_HOME set. With a
// DATABASE the tool runs as root in that database. The playground's server
// must be running. Prints the tool's answer.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/env.h"
#include "base/json.h"
#include "engine/model.h"
#include "engine/tools.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  pg::Env env = pg::NewEnv(pg::getenvStr("CORVANE_PLAYGROUND_ROOT"),
                           pg::getenvStr("CORVANE_PLAYGROUND_HOME"), [](const std::string&) {});
  auto p = pg::Open(env, argv[1]);
  if (!p) return 2;
  auto c = p->Config();
  auto cr = p->credentials();
  if (!c || !cr) return 2;
  std::vector<std::string> args = {argv[2]};
  if (argc > 3) args.emplace_back(argv[3]);
  bool root = argc > 4;
  std::vector<std::string> extra;
  if (root) extra.push_back(std::string("PG_NAME=") + argv[4]);
  pg::Json answer;
  auto s = pg::dbToolAs(*p, root, *c, *cr, extra, &answer, args);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", answer.dump().c_str());
  return 0;
}
