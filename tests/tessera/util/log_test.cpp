/*
 * Checks level numbers and the exact line layout through FormatLine, which returns the text, so no
 * output has to be captured.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tessera/util/log/log.hpp"

using namespace tessera::log;

// Case does not matter. An unknown name such as TRACE counts as 0, like DEBUG, while an empty name
// gives -1.
TEST(Logger, LevelNamesAndNumbers) {
  struct { const char* name; int num; } cases[] = {
      {"DEBUG", 0}, {"info", 1}, {"Warn", 2}, {"ERROR", 3}, {"TRACE", 0}, {"", -1}};
  for (auto& c : cases) EXPECT_EQ(LevelNumber(c.name), c.num) << c.name;
}

TEST(Logger, StdoutLineFormatColoursAndMinimum) {
  stdoutLogger colored("Client", true, LevelNumber("ERROR"));
  // The minimum is 3, so Warn at 2 is below it.
  EXPECT_FALSE(colored.Enabled(Level::Warn));
  EXPECT_TRUE(colored.Enabled(Level::Error));
  std::string line = colored.FormatLine(Level::Error, "boom 42");
  // The time varies, so only its shape is matched; the colour begins after it and is reset before
  // the newline.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d{3}\x1b\[31m \[Client ERROR\] boom 42\x1b\[0m\n)")))
      << line;

  stdoutLogger plain("Database", false, 0);
  EXPECT_TRUE(std::regex_match(plain.FormatLine(Level::Info, "x"),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \[Database INFO\] x\n)")));
  // The cast is needed to read mod_, where parent and child names are joined by a slash.
  auto sub = std::dynamic_pointer_cast<stdoutLogger>(plain.Sub("Socket"));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->mod_, "Database/Socket");
  // Debug has no colour of its own, but a coloured logger still resets.
  EXPECT_TRUE(std::regex_match(stdoutLogger("m", true, 0).FormatLine(Level::Debug, "d"),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \[m DEBUG\] d\x1b\[0m\n)")));
}
