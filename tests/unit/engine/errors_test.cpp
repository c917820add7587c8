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
  // Decided by the errno down the chain alone: a text that speaks of space
  // is no full disk, and one that does not can be.
  std::vector<Case> cases = {
      {fromErrno(ENOSPC, "write {}", "x").wrap("backup: database"), 15, "disk-full"},
      {fromErrno(EDQUOT, "write {}", "x"), 15, "disk-full"},
      {Error::plain("could not finish the dump").withCause(fromErrno(ENOSPC, "write {}", "d")), 15,
       "disk-full"},
      {Error::plain("port taken").alongside(fromErrno(EDQUOT, "write {}", "r")), 15, "disk-full"},
      {fromErrno(EIO, "read {}", "x").wrap("copy").alongside(fromErrno(ENOSPC, "write y")), 15,
       "disk-full"},
      {Error::plain("write x: No Space Left On Device"), 1, "error"},
      {Error::plain("mysqld: Errcode: 28 whatever"), 1, "error"},
      {Error::plain("not enough space on the disk; disk full; disk quota exceeded"), 1, "error"},
      {fromErrno(EIO, "write {}", "no space left on device"), 1, "error"},
      {errs::bundleInvalid("the disk is full somewhere"), 16, "bundle-invalid"},
      {errs::diskSpace("make a backup", 0, 1).wrap("backup"), 15, "disk-space"},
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

// A failure met while handling another goes to the end of the chain: the
// first failure keeps its text and its place, the coded link first.
TEST(Alongside, AddsAtTheEndOfTheChain) {
  const Error first = errs::unknownPlayground("pg-0123456789").wrap("open: unknown");
  const Error later = fromErrno(ENOSPC, "write {}", "r").wrap("could not record");
  const Error e = first.alongside(later).alongside(Error::plain("third"));
  std::vector<std::string> texts;
  for (const Error* l = &e; l != nullptr; l = l->cause()) texts.push_back(l->text());
  EXPECT_EQ(texts, (std::vector<std::string>{"open: unknown", first.cause()->text(),
                                             "could not record", later.cause()->text(), "third"}));
  EXPECT_EQ(ExitCode(&e).code, 10) << "the first failure's code";
  EXPECT_EQ(e.sysErrno(), ENOSPC);
  EXPECT_EQ(first.cause()->cause(), nullptr) << "the first failure itself is not changed";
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
