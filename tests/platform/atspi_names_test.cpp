// Names that a toolkit says twice over, read once.
#include <gtest/gtest.h>

#include "platform/atspi_names.hpp"

namespace velmo {
namespace {

TEST(AtspiNames, OnlyOneTextTwiceJoinedByOneSpaceIsDoubled) {
  struct Case {
    const char* name;
    std::optional<std::string_view> half;
  };
  const Case cases[] = {
      {"7 7", "7"},
      {"Go to Go to", "Go to"},
      {"Bye Bye", "Bye"},  // kept unless its label relation says otherwise
      {"7", std::nullopt},
      {"77", std::nullopt},
      {"7 77", std::nullopt},
      {"17 7", std::nullopt},
      {"7  7", std::nullopt},
      {"  ", std::nullopt},
      {"a  a ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::doubled_half(c.name), c.half) << c.name;
}

}  // namespace
}  // namespace velmo
