// The import's pure rules: which upload names a web server could run or
// obey, and which folders hold a foreign extension's code.
#include "engine/import.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

// The rows fix three rules. A PHP extension counts wherever it stands in the name, so
// photo.php.jpg and a.pht.gif are runnable, but sh counts only at the end: run.sh is runnable,
// run.sh.txt is not. Extensions match whole, so a.phtx is not taken for a.pht. And .htaccess must
// be the complete name, so x.htaccess passes.
TEST(ImportRules, RunnableNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"site/images/photo.jpg", false},
      {"site/images/photo.php.jpg", true},
      {"site/images/PHOTO.PHP", true},
      {"site/images/x.php5", true},
      {"site/images/shell.phtml.txt", true},
      {"site/images/shell.phtml", true},
      {"site/images/a.phar", true},
      {"site/images/a.pht", true},
      {"site/images/a.pht.gif", true},
      {"site/images/a.phtx", false},
      {"site/images/.htaccess", true},
      {"site/images/.HTACCESS", true},
      {"site/images/x.htaccess", false},
      {"site/images/.user.ini", true},
      {"site/images/run.cgi", true},
      {"site/images/run.pl", true},
      {"site/images/run.py", true},
      {"site/images/run.sh", true},
      {"site/images/run.sh.txt", false},
      {"site/images/php/photo.jpg", false},  // only the last element counts
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(runnable(name), want) << name;
}

TEST(ImportRules, FoldersOfForeignExtensions) {
  using V = std::vector<std::string>;
  // A client of 1 puts modules and templates under administrator/. A template's media folder
  // follows the client too, while a module's stays media/mod_x for both.
  auto of = [](std::string type, std::string folder, std::string element, long long client) {
    return folders(ForeignExtension{type, folder, element, client, ""});
  };
  EXPECT_EQ(of("app", "", "extra", 0),
            (V{"administrator/components/com_corvane/addons/extra", "media/corvane-addons/extra"}));
  EXPECT_EQ(of("module", "", "mod_x", 0), (V{"modules/mod_x", "media/mod_x"}));
  EXPECT_EQ(of("module", "", "mod_x", 1), (V{"administrator/modules/mod_x", "media/mod_x"}));
  EXPECT_EQ(of("plugin", "system", "x", 0), (V{"plugins/system/x", "media/plg_system_x"}));
  EXPECT_EQ(of("template", "", "t", 0), (V{"templates/t", "media/templates/site/t"}));
  EXPECT_EQ(of("template", "", "t", 1),
            (V{"administrator/templates/t", "media/templates/administrator/t"}));
  // The client is 1, yet the site folder is listed as well: a component can have code on both
  // sides.
  EXPECT_EQ(of("component", "", "com_x", 1),
            (V{"components/com_x", "administrator/components/com_x", "media/com_x"}));
  // A library gives the same empty list as a refused name, so the result alone does not tell the
  // two apart.
  EXPECT_EQ(of("library", "", "lib_x", 0), V{});
  // Names that could leave their folders give none.
  for (const char* bad : {"", "..", "a..b", ".hidden", "a/b", "_x", "a b", "x\\y"})
    EXPECT_EQ(of("module", "", bad, 0), V{}) << bad;
  // The group becomes a path element as well, so it has to pass the same kind of check as the
  // element.
  EXPECT_EQ(of("plugin", "../system", "x", 0), V{});
  EXPECT_EQ(of("plugin", "sys/tem", "x", 0), V{});
  EXPECT_EQ(of("plugin", "", "x", 0), V{}) << "a plugin outside a group's folder";
}

}  // namespace
}  // namespace pg
