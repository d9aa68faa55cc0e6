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

// Mounts (a tmpfs to make device nodes on) must not reach the machine. Root: runs the current test
// again in a child process with a mount namespace of its own, reports its failures here and
// answers true. In that child, answers false and the caller runs its body. Needs root.
bool ran_in_private_mounts();

}  // namespace velmo::testing
