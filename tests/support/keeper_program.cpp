// Kept runs started inside the test programs start the real program file as their keeper, as the
// program's own runs do. Left alone they would start the test program itself in that role, which
// is several times the program's size: under AddressSanitizer over half a second and 170 MB for
// each keeper, which on a loaded machine outlasts the bound on a keeper's start.
#include "support/keeper_program.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace velmo::testing {

void use_program_as_keeper() {
#ifdef VELMO_AGENT_BIN
  platform::use_keeper_program(VELMO_AGENT_BIN);
#else
  platform::use_keeper_program("");
#endif
}

namespace {
// Set once the program has started (its globals constructed), before the first test.
class ProgramAsKeeper : public ::testing::Environment {
 public:
  void SetUp() override { use_program_as_keeper(); }
};
[[maybe_unused]] ::testing::Environment* const kProgramAsKeeper =
    ::testing::AddGlobalTestEnvironment(new ProgramAsKeeper);
}  // namespace

}  // namespace velmo::testing
