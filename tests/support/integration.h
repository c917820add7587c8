// The first rung of the integration fixtures: a home folder of its own for
// each test, with the staged root that the harness names in
// CORVANE_PLAYGROUND_ROOT (the program's bundle and runtime folder).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/env.h"
#include "engine/model.h"
#include "support/support.h"

namespace pgtest {

class IntegrationHome : public ::testing::Test {
 protected:
  TempDir home{"pg-home"};
  // A folder outside the home, where exports go (none may be written into
  // the home itself).
  TempDir elsewhere{"pg-elsewhere"};
  std::vector<std::string> lines;  // progress lines of the engine
  std::mutex linesMutex;

  void SetUp() override;
  // Whether the home starts with the database template that the harness
  // built once (PG_TEST_DB_SEED); the template's own tests start without.
  virtual bool seededTemplate() const { return true; }
  // The engine's environment: the staged root and this test's home.
  pg::Env env();
  // Links the harness's database template into the home.
  void seedTemplate();
  // Whether a progress line containing `text` was said.
  bool said(const std::string& text);
  // The second rung: a playground created from the demo start, in *into.
  void createDemo(const std::string& name, pg::Playground* into);
};

// A home with one demo playground `p`, made before each test and stopped
// after it.
class DemoHome : public IntegrationHome {
 protected:
  pg::Playground p;
  void SetUp() override;
  void TearDown() override;
};

// Every file below dir whose content contains the text (relative paths).
std::vector<std::string> filesContaining(const std::string& dir, const std::string& text);

}  // namespace pgtest
