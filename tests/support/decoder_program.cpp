// Pictures decoded inside the test programs are decoded by the real program file in the decoder's
// role, as the program's own are: a test program takes no such role itself.
#include <gtest/gtest.h>

#include "shell/picture_decoder.hpp"

namespace velmo::testing {

namespace {
class ProgramAsDecoder : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef VELMO_AGENT_BIN
    shell::use_picture_decoder_program(VELMO_AGENT_BIN);
#endif
  }
};
[[maybe_unused]] ::testing::Environment* const kProgramAsDecoder =
    ::testing::AddGlobalTestEnvironment(new ProgramAsDecoder);
}  // namespace

}  // namespace velmo::testing
