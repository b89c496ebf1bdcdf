#include "admin/commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrune::admin {
namespace {

// The general help is what a person reads first: each command it lists must
// run (not fall through to another's parser) and have its own help.
TEST(AdminCommands, EveryCommandTheHelpListsRunsAndHasItsOwnHelp) {
  const std::string* general = UsageOf("");
  ASSERT_NE(general, nullptr);
  std::istringstream lines(general->substr(general->find("Commands:\n")));
  std::string line;
  std::getline(lines, line);
  int listed = 0;
  while (std::getline(lines, line) && !line.empty()) {
    if (line.rfind("  ", 0) != 0 || line[2] == ' ') continue;  // a continuation
    std::string name = line.substr(2, line.find(' ', 2) - 2);
    ++listed;
    const Command* c = FindCommand(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_NE(c->run, nullptr) << name;
    const std::string* usage = UsageOf(name);
    ASSERT_NE(usage, nullptr) << name;
    EXPECT_EQ(usage->rfind("Usage: kestrune-admin " + name, 0), 0u) << name;
  }
  EXPECT_EQ(listed, 11);
  EXPECT_EQ(FindCommand("reports"), nullptr);
  EXPECT_EQ(FindCommand(""), nullptr);
}

}  // namespace
}  // namespace kestrune::admin
