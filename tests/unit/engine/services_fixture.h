// The folder ladder of the database and PHP tests: a root with a bundle
// holding only the templates, an empty runtime folder and a home with one
// playground folder (records are not needed here).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/env.h"
#include "base/fs.h"
#include "engine/model.h"
#include "support/support.h"

namespace pgtest {

inline constexpr const char* kID = "pg-0123456789";

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() : root_("services") {
    env_ = pg::NewEnv(root_.path(), root_ / "home", nullptr);
    pg_.env = env_;
    pg_.ID = kID;
    pg_.Dir = root_.path() + "/home/playgrounds/" + kID;
    for (const char* d : {"run", "logs", "tmp", "private", "site"}) {
      EXPECT_TRUE(pg::makeDirs(pg_.Dir + "/" + d));
    }
  }
  void tpl(const std::string& name, const std::string& text) {
    writeFile(env_.Bundle + "/config/" + name, text);
  }
  // A stand-in runtime program: a shell script.
  void program(const std::string& rel, const std::string& script) {
    writeFile(env_.Runtime + "/" + rel, "#!/bin/sh\n" + script, 0755);
  }

  ~ServicesTest() override { killProcessesIn(root_.path()); }

  TempDir root_;
  pg::Env env_;
  pg::Playground pg_;
};

}  // namespace pgtest
