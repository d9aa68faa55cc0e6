// The on-device model folder's resolver: what a "/models/..." request may open.
#include "config/model_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using config::model_files::Outcome;
using namespace std::string_literals;
using namespace std::string_view_literals;

void write_file(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A data folder with a model folder inside it and a secret next to it.
struct ModelFolder {
  testing::TempDir tmp{"velmo-models"};
  fs::path root = tmp.path / "models";
  ModelFolder() {
    write_file(root / "m/config.json", "{\"a\":1}");
    write_file(root / "m/onnx/model_quantized.onnx", std::string("\0\1\2", 3));
    write_file(root / "m/vocab.txt", "hello");
    write_file(root / "m/a b+c.json", "{}");
    write_file(root / "m/README", "x");
    write_file(tmp.path / "secret.txt", "do not serve");
    fs::create_symlink("config.json", root / "m/alias.json");
    fs::create_symlink("../../secret.txt", root / "m/out.txt");
    fs::create_symlink(tmp.path / "secret.txt", root / "m/abs.txt");
    fs::create_directory_symlink(tmp.path, root / "m/up");
    ::mkfifo((root / "m/pipe.json").c_str(), 0600);
  }
};

TEST(ModelFiles, ResolvesOnlyRegularFilesInsideTheFolder) {
  ModelFolder f;
  struct Case {
    std::string_view rest;
    Outcome outcome;
    const char* body;  // when found
    const char* type;
  };
  const Case cases[] = {
      {"m/config.json", Outcome::Found, "{\"a\":1}", "application/json"},
      {"m/onnx/model_quantized.onnx", Outcome::Found, nullptr, "application/octet-stream"},
      {"m/vocab.txt", Outcome::Found, "hello", "text/plain"},
      {"m/README", Outcome::Found, "x", "application/octet-stream"},
      {"m/%61lias.json", Outcome::Found, "{\"a\":1}", "application/json"},  // a link that stays inside
      {"m/a%20b+c.json", Outcome::Found, "{}", "application/json"},         // "+" is not a space in a path
      // traversal, plain and encoded
      {"../secret.txt", Outcome::Refused},
      {"m/../../secret.txt", Outcome::Refused},
      {"%2e%2e/secret.txt", Outcome::Refused},
      {"m/./config.json", Outcome::Refused},
      // encoded separators and NUL would change the path after the check
      {"m%2Fconfig.json", Outcome::Refused},
      {"m%2fconfig.json", Outcome::Refused},
      {"..%2Fsecret.txt", Outcome::Refused},
      {"m/config.json%00.txt", Outcome::Refused},
      {"m/config.json\0.txt"sv, Outcome::Refused},
      // absolute parts and empty segments
      {"/etc/passwd", Outcome::Refused},
      {"m//config.json", Outcome::Refused},
      // malformed escapes
      {"m/%zzconfig.json", Outcome::Refused},
      {"m/config.json%", Outcome::Refused},
      {"m/config.json%4", Outcome::Refused},
      // links that leave the folder
      {"m/out.txt", Outcome::Refused},
      {"m/abs.txt", Outcome::Refused},
      {"m/up/secret.txt", Outcome::Refused},
      // missing, or not a regular file (a pipe must not stall the request)
      {"m/nothing.json", Outcome::Missing},
      {"nothing/config.json", Outcome::Missing},
      {"m/config.json/x", Outcome::Missing},
      {"", Outcome::Missing},  // the folder itself: no listing
      {"m", Outcome::Missing},
      {"m/onnx", Outcome::Missing},
      {"m/pipe.json", Outcome::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    config::model_files::Opened o = config::model_files::open_in(f.root.string(), c.rest);
    EXPECT_EQ(o.outcome, c.outcome);
    EXPECT_EQ(o.fd.valid(), c.outcome == Outcome::Found);
    if (c.outcome != Outcome::Found) continue;
    EXPECT_EQ(o.content_type, c.type);
    const std::string body = read_all(o.fd.get());
    EXPECT_EQ(o.size, body.size());
    if (c.body) {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(ModelFiles, MissingFolderIsNotFound) {
  testing::TempDir tmp{"velmo-models"};
  EXPECT_EQ(config::model_files::open_in((tmp.path / "absent").string(), "m/config.json").outcome, Outcome::Missing);
  EXPECT_EQ(config::model_files::http_status(Outcome::Missing), 404);
  EXPECT_EQ(config::model_files::http_status(Outcome::Refused), 403);
  EXPECT_EQ(config::model_files::http_status(Outcome::Found), 200);
}

TEST(ModelFiles, RequestsResolveInTheDataFolder) {
  testing::TempDir tmp{"velmo-models"};
  auto env = platform::fixed_environment({{"XDG_DATA_HOME", tmp.str()}});
  write_file(tmp.path / "io.tandu.velmo-agent/models/m/config.json", "{}");

  EXPECT_EQ(config::model_files::folder(*env), tmp.str("io.tandu.velmo-agent/models"));
  EXPECT_TRUE(config::model_files::is_model_request("/models/m/config.json"));
  EXPECT_FALSE(config::model_files::is_model_request("/models"));
  EXPECT_FALSE(config::model_files::is_model_request("/%6dodels/m/config.json"));
  EXPECT_EQ(config::model_files::open_request(*env, "/models/m/config.json").outcome, Outcome::Found);
  EXPECT_EQ(config::model_files::open_request(*env, "/models/m/other.json").outcome, Outcome::Missing);
  EXPECT_EQ(config::model_files::open_request(*env, "/models/../models/m/config.json").outcome, Outcome::Refused);
  EXPECT_EQ(config::model_files::open_request(*env, "/index.html").outcome, Outcome::Missing);
  // A relative XDG_DATA_HOME is not a data folder: the one under HOME is used.
  auto relative = platform::fixed_environment({{"XDG_DATA_HOME", "relative"}, {"HOME", tmp.str()}});
  EXPECT_EQ(config::model_files::folder(*relative), tmp.str(".local/share/io.tandu.velmo-agent/models"));
}

}  // namespace
}  // namespace velmo
