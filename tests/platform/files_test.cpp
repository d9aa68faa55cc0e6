// Folders opened beneath a granted folder: the kernel's resolution and the walk used where the
// kernel has none give the same answer for every link shape.
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

TEST(BeneathFolder, TheKernelAndTheWalkAgreeOnEveryLinkShape) {
  testing::TempDir dir("velmo-beneath");
  const std::string root = dir.str("root");
  fs::create_directories(root + "/sub/deeper");
  fs::create_directories(dir.str("outside"));
  std::ofstream(root + "/file.txt") << "f";
  fs::create_directory_symlink("sub", root + "/in");
  fs::create_directory_symlink("in/deeper", root + "/chain");
  fs::create_directory_symlink("sub/..", root + "/self");
  fs::create_directory_symlink("../outside", root + "/up");
  fs::create_directory_symlink("sub/../../outside", root + "/up-late");
  fs::create_directory_symlink(dir.str("outside"), root + "/abs");
  fs::create_directory_symlink(root + "/sub", root + "/abs-inside");  // absolute: refused all the same
  fs::create_symlink("loop", root + "/loop");
  fs::create_symlink("nothing", root + "/dangling");
  fs::create_directory_symlink("/proc/self/cwd", root + "/magic");

  struct stat want_root, want_sub, want_deeper;
  ASSERT_EQ(::stat(root.c_str(), &want_root), 0);
  ASSERT_EQ(::stat((root + "/sub").c_str(), &want_sub), 0);
  ASSERT_EQ(::stat((root + "/sub/deeper").c_str(), &want_deeper), 0);
  struct Case {
    const char* rel;
    int err;                  // 0: opens the folder below
    const struct stat* want;  // when it opens
  };
  const Case cases[] = {
      {"", 0, &want_root},           {"sub", 0, &want_sub},
      {"in", 0, &want_sub},          {"in/deeper", 0, &want_deeper},
      {"chain", 0, &want_deeper},    {"self", 0, &want_root},
      {"sub/..", 0, &want_root},     {"sub/deeper/../..", 0, &want_root},
      {"chain/..", 0, &want_sub},    {"..", kLeavesFolder, nullptr},
      {"sub/../..", kLeavesFolder, nullptr}, {"up", kLeavesFolder, nullptr},
      {"up-late", kLeavesFolder, nullptr},   {"in/../up", kLeavesFolder, nullptr},
      {"abs", kLeavesFolder, nullptr},       {"abs-inside", kLeavesFolder, nullptr},
      {"magic", kLeavesFolder, nullptr},     {"loop", ELOOP, nullptr},
      {"file.txt", ENOTDIR, nullptr},        {"dangling", ENOENT, nullptr},
      {"missing", ENOENT, nullptr},
  };
  UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(rootfd);
  for (const auto& c : cases) {
    for (bool walk : {false, true}) {
      SCOPED_TRACE(std::string(c.rel) + (walk ? " (walk)" : " (kernel)"));
      UniqueFd out;
      const int err = walk ? open_folder_beneath_by_walk(rootfd.get(), c.rel, out)
                           : open_folder_beneath(rootfd.get(), c.rel, out);
      EXPECT_EQ(err, c.err);
      if (c.err == 0 && err == 0) {
        struct stat got;
        ASSERT_EQ(::fstat(out.get(), &got), 0);
        EXPECT_EQ(got.st_ino, c.want->st_ino);
        EXPECT_EQ(got.st_dev, c.want->st_dev);
      }
      if (c.err != 0) {
        EXPECT_FALSE(out);
      }
    }
  }
}

}  // namespace
}  // namespace velmo::platform
