// `tavrik list`, `tavrik input` and `tavrik probe` against the null backend.

#include <gtest/gtest.h>

#include "spawn.hpp"

namespace tavrik::testing {
namespace {

TEST(Diagnostics, ListAndInputMatchTheirGoldens) {
  const std::pair<const char*, const char*> cases[] = {{"list", "/list.txt"}, {"input", "/input.txt"}};
  for (const auto& [command, golden] : cases) {
    const std::string expected = read_file(std::string(CLI_GOLDEN_DIR) + golden);
    ASSERT_FALSE(expected.empty());
    for (const auto& args : {std::vector<std::string>{command}, std::vector<std::string>{command, "extra", "--words"}}) {
      Result ran = run_tavrik(args);
      EXPECT_EQ(ran.status, 0) << command;
      EXPECT_EQ(ran.out, expected) << command;
      EXPECT_EQ(ran.err, "") << command;
    }
  }
}

}  // namespace
}  // namespace tavrik::testing
