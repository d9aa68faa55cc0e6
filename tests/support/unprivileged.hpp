#pragma once
// Tests about file permissions mean nothing as root, who may write anywhere. Such a test, run as
// root, runs itself again as an unprivileged user instead of skipping.
#include <sys/types.h>

namespace velmo::testing {

// The unprivileged user and group (nobody, nogroup).
inline constexpr uid_t kUnprivilegedId = 65534;

// Run as root: runs the current test again in a child process of this test program as user and
// group kUnprivilegedId without supplementary groups, reports its failures here and answers true:
// the caller returns. Not root: answers false, and the caller runs its body. Files the test takes
// from elsewhere must be readable by that user; its own temporary folders are made by the child.
bool ran_unprivileged();

}  // namespace velmo::testing
