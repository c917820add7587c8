// A playground folder with its run-time folders whose progress lines are
// collected; every child a test records in started_ is killed at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "engine/model.h"
#include "engine/proc.h"
#include "support/support.h"

namespace pgtest {

class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.env.Home = home_.path();
    p_.env.Out = [this](const std::string& l) { said_.push_back(l); };
    p_.ID = "pg-0123456789";
    p_.Dir = home_ / "playgrounds/pg-0123456789";
    ASSERT_TRUE(pg::prepareFolders(p_));
  }
  void TearDown() override {
    for (int pid : started_) ::kill(pid, SIGKILL);
  }

  TempDir home_;
  pg::Playground p_;
  std::vector<std::string> said_;
  std::vector<int> started_;
};

}  // namespace pgtest
