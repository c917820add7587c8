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

TEST(Wrapf, AppendsTheCauseAndKeepsTheChain) {
  Error inner = errs::unknownPlayground("pg-0123456789");
  Error e = inner.wrapf("open {}", "x");
  EXPECT_EQ(e.text(), "open x: " + inner.text());
  EXPECT_FALSE(e.isCoded());
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), inner.text());
  auto info = ExitCode(&e);
  EXPECT_EQ(info.code, 10);
  EXPECT_EQ(info.slug, "unknown-playground");
}

// A coded failure made from a cause says it in its text and keeps it below,
// so an errno or an earlier coded failure is still found.
TEST(CodedErrors, KeepTheirCauseInTheChain) {
  const Error cause = fromErrno(ENOSPC, "write {}", "db/x");
  const Error putBack = Error::plain("rename failed");
  const std::vector<Error> made = {
      errs::databaseInitFailed(cause, "db.log"),
      errs::diskSpaceBackup(cause),
      errs::updateFailed("r1", "b1", cause),
      errs::updateFailedRestoreFailed(cause, "b1", putBack, "aside-x"),
      errs::restoreFailed("b1", cause, putBack, "aside-x"),
  };
  for (const Error& e : made) {
    EXPECT_TRUE(e.isCoded()) << e.text();
    EXPECT_NE(e.text().find(cause.text()), std::string::npos) << e.text();
    ASSERT_NE(e.cause(), nullptr) << e.text();
    EXPECT_EQ(e.cause()->text(), cause.text());
    EXPECT_EQ(e.sysErrno(), ENOSPC) << e.text();
    EXPECT_EQ(ExitCode(&e).code, e.code()) << "the outer code wins: " << e.text();
  }
}

}  // namespace
}  // namespace pg
