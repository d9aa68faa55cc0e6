// The application's folders come from the environment the run hands in, not from the process's.
#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/format.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

using namespace velmo::core;

namespace velmo {
namespace {

TEST(AppPaths, FoldersFollowTheGivenEnvironment) {
  auto env = platform::fixed_environment({{"HOME", "/home/u"},
                                          {"XDG_DATA_HOME", "/data"},
                                          {"XDG_CONFIG_HOME", "/conf"},
                                          {"XDG_CACHE_HOME", "cache"},  // relative: not used
                                          {"XDG_STATE_HOME", ""}});
  EXPECT_EQ(paths::home_dir(*env), "/home/u");
  EXPECT_EQ(paths::app_data_dir(*env), "/data/io.tandu.velmo-agent");
  EXPECT_EQ(paths::app_local_data_dir(*env), "/data/io.tandu.velmo-agent");
  EXPECT_EQ(paths::resolved_app_data_dir(*env), "/data/io.tandu.velmo-agent");
  EXPECT_EQ(paths::app_config_dir(*env), "/conf/io.tandu.velmo-agent");
  EXPECT_EQ(paths::app_cache_dir(*env), "/home/u/.cache/io.tandu.velmo-agent");
  EXPECT_EQ(paths::app_log_dir(*env), "/home/u/.local/state/io.tandu.velmo-agent/logs");

  auto home_only = platform::fixed_environment({{"HOME", "/h"}});
  EXPECT_EQ(paths::app_data_dir(*home_only), "/h/.local/share/io.tandu.velmo-agent");
  EXPECT_EQ(paths::app_config_dir(*home_only), "/h/.config/io.tandu.velmo-agent");
}

// HOME unset and HOME empty are told apart for the callers that answer them differently (the token
// reader names an unset variable); the home folder completes both from the password database, and
// the folders built on it follow.
TEST(AppPaths, AnUnsetOrEmptyHomeIsToldApartAndCompletedFromThePasswordDatabase) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  const std::string db_home = pw->pw_dir;
  auto unset = platform::fixed_environment({{"XDG_BIN_HOME", "bin"}, {"XDG_RUNTIME_DIR", "run"}});
  auto empty = platform::fixed_environment({{"HOME", ""}, {"XDG_BIN_HOME", "/b"}, {"XDG_RUNTIME_DIR", "/run/u"}});
  EXPECT_EQ(paths::home_variable(*unset), std::nullopt);
  EXPECT_EQ(paths::home_variable(*empty), std::string());
  EXPECT_EQ(paths::home_dir(*unset), db_home);
  EXPECT_EQ(paths::home_dir(*empty), db_home);
  // Relative folders in the variables are not used.
  EXPECT_EQ(paths::user_bin_dir(*unset), db_home + "/.local/bin");
  EXPECT_EQ(paths::runtime_dir(*unset), std::nullopt);
  EXPECT_EQ(paths::user_bin_dir(*empty), "/b");
  EXPECT_EQ(paths::runtime_dir(*empty), "/run/u");
}

TEST(AppPaths, PrivateTempFolderLiesInTheGivenRuntimeFolder) {
  testing::TempDir run;
  auto env = platform::fixed_environment({{"XDG_RUNTIME_DIR", run.str()}});
  const std::string dir = paths::private_temp_dir(*env);
  EXPECT_EQ(dir, run.str("velmo-agent"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A runtime folder that is not absolute is not used.
  auto relative = platform::fixed_environment({{"XDG_RUNTIME_DIR", "run"}});
  EXPECT_EQ(paths::private_temp_dir(*relative).rfind("/tmp/velmo-agent-", 0), 0u);
}

TEST(AppPaths, APrivateFolderThatIsNotSafeIsRefusedSayingWhy) {
  testing::TempDir base;
  const unsigned me = ::getuid();
  std::filesystem::create_directory(base.str("ours"));
  std::filesystem::create_directory_symlink(base.str("ours"), base.str("link"));
  std::ofstream(base.str("file")) << "x";
  struct Case {
    std::string dir;
    unsigned uid;
    std::string why;
  };
  const Case cases[] = {
      {base.str("ours"), me + 1, core::format(paths::kPrivateFolderOwnerText, me, me + 1)},  // another user's
      {base.str("link"), me, paths::kPrivateFolderLinkText},
      {base.str("file"), me, paths::kPrivateFolderNotFolderText},
      {base.str("missing/below"), me, core::format(paths::kPrivateFolderMissingText, std::strerror(ENOENT))},
  };
  for (const auto& c : cases) {
    auto r = paths::ensure_private_folder(c.dir, c.uid);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error(), core::format(paths::kPrivateFolderRefusedText, c.dir, c.why));
  }
  // A folder of ours left open to others is closed to them and used.
  ::chmod(base.str("ours").c_str(), 0777);
  EXPECT_EQ(paths::ensure_private_folder(base.str("ours"), me).value_or(""), base.str("ours"));
  struct stat st {};
  ASSERT_EQ(::stat(base.str("ours").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace velmo
