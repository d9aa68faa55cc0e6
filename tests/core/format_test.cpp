// Patterns checked at compile time: the count of fields against the arguments, and the filled text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/format.hpp"

namespace velmo {
namespace {

using core::detail::pattern_argument_count;

static_assert(pattern_argument_count("no fields") == 0);
static_assert(pattern_argument_count("{} and {:>4}") == 2);
static_assert(pattern_argument_count("{{}} literal, {} field") == 1);
static_assert(pattern_argument_count("{:{}.{}}") == 3);  // nested width and precision
static_assert(pattern_argument_count("{1} then {0} then {1}") == 2);
static_assert(pattern_argument_count("unknown chord key '{{{}}}'") == 1);
static_assert(pattern_argument_count("{{\"Logical\": {{...}}}}") == 0);

constexpr const char* kTwo = "{} of {}";

// A pattern handed on by a function that fills it in.
std::string fill(core::Pattern<std::string, int> pattern) { return core::format(pattern, std::string("three"), 4); }

TEST(Format, FillsLikeFmt) {
  EXPECT_EQ(core::format(kTwo, 1, std::string_view("two")), "1 of two");
  EXPECT_EQ(core::format("{{{}}} {:02x} {:.1f}", "x", 10, 0.25), "{x} 0a 0.2");
  EXPECT_EQ(fill(kTwo), "three of 4");
}

}  // namespace
}  // namespace velmo
