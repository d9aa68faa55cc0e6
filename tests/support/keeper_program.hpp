#pragma once
// The keeper the test programs' kept runs start: the real program file (see keeper_program.cpp).

namespace velmo::testing {

// Puts the program file back as the keeper after a test that used a keeper of its own.
void use_program_as_keeper();

// How many commands the tests that run very many at once start. Each is started beneath a keeper
// of its own; a sanitized program file starts one about ten times slower, and on a small loaded
// machine two hundred of them could not all be running before the first had ended. Seventy, more
// than the 64 threads of the blocking pool that running commands once held, show the same there.
#if defined(__SANITIZE_ADDRESS__)  // GCC
#define VELMO_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define VELMO_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef VELMO_TEST_ADDRESS_SANITIZER
inline constexpr int kManyRunningCommands = 70;
#else
inline constexpr int kManyRunningCommands = 200;
#endif

}  // namespace velmo::testing
