// Kept runs started inside the test programs start the real program file as their keeper, as the
// program's own runs do. Left alone they would start the test program itself in that role, which
// is several times the program's size: under AddressSanitizer over half a second and 170 MB for
// each keeper, which on a loaded machine outlasts the bound on a keeper's start.
#include "support/keeper_program.hpp"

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
[[maybe_unused]] const bool kProgramIsTheKeeper = [] {
  use_program_as_keeper();
  return true;
}();
}  // namespace

}  // namespace velmo::testing
