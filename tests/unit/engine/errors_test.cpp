#include "engine/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pg {
namespace {

TEST(ExitCode, FindsCodedErrorDownTheChain) {
  Error e = errs::releaseMismatch("pg-0123456789", "r1", "r2").wrap("context: inner");
  auto info = ExitCode(&e);
  EXPECT_EQ(info.code, 20);
  EXPECT_EQ(info.slug, "release-mismatch");
  EXPECT_EQ(info.err.text(), "context: inner");
}

TEST(ExitCode, NoFailureIsZero) {
  auto info = ExitCode(nullptr);
  EXPECT_EQ(info.code, 0);
  EXPECT_EQ(info.slug, "");
}

TEST(ExitCode, DiskFullTurnsPlainFailuresInto15) {
  struct Case {
    Error err;
    int code;
    std::string slug;
  };
  std::vector<Case> cases = {
      {Error::plain("write x: No Space Left On Device"), 15, "disk-full"},
      {fromErrno(ENOSPC, "write {}", "x").wrap("backup: database"), 15, "disk-full"},
      {fromErrno(EDQUOT, "write {}", "x"), 15, "disk-full"},
      {Error::plain("mysqld: Errcode: 28 whatever"), 15, "disk-full"},
      {errs::bundleInvalid("the disk is full somewhere"), 16, "bundle-invalid"},
      {Error::plain("something else"), 1, "error"},
  };
  for (auto& c : cases) {
    auto info = ExitCode(&c.err);
    EXPECT_EQ(info.code, c.code) << c.err.text();
    EXPECT_EQ(info.slug, c.slug) << c.err.text();
    if (c.slug == "disk-full") {
      EXPECT_EQ(info.err.text().rfind("the disk is full: ", 0), 0u);
      EXPECT_EQ(info.err.text(), "the disk is full: " + c.err.text());
    }
  }
}

}  // namespace
}  // namespace pg
