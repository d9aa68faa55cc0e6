#pragma once
// A small interface folder (tests/config/fixture-dist) packed by the real pack script into a
// temporary folder and loaded as an asset table, so table and server tests need no Vite build.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/assets.hpp"
#include "core/json.hpp"

namespace velmo::testing {

// The checkout this test was built from (compiled in: __FILE__ may be relative under ccache).
inline std::filesystem::path repo_root() { return std::filesystem::path(VELMO_SOURCE_DIR); }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the pack script on `dist` into `out`; its exit status (0 on success), stderr kept in *err.
inline int run_pack(const std::filesystem::path& dist, const std::filesystem::path& out, std::string* err = nullptr) {
  const auto script = repo_root() / "ui" / "scripts" / "pack-assets.mjs";
  const auto log = out.string() + ".log";
  const std::string cmd = "node " + shell_quote(script.string()) + " " + shell_quote(dist.string()) + " " +
                          shell_quote(out.string()) + " >" + shell_quote(log) + " 2>&1";
  const int rc = std::system(cmd.c_str());
  if (err) *err = read_file(log);
  std::filesystem::remove(log);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("velmo-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

struct PackedFixture {
  std::filesystem::path dist;  // the packed folder
  std::filesystem::path out;   // where the pack script wrote
  std::string blob;
  core::Json index;
  std::deque<std::string> keys;  // storage for the table's key views
  std::deque<std::string> hashes;
  config::assets::Table table;

  ~PackedFixture() {
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
  }
};

// Packs tests/config/fixture-dist; null (after a test failure) when node or the script failed.
inline std::unique_ptr<PackedFixture> pack_fixture() {
  auto f = std::make_unique<PackedFixture>();
  f->dist = repo_root() / "tests" / "config" / "fixture-dist";
  f->out = make_temp_dir("assets");
  std::string err;
  const int rc = run_pack(f->dist, f->out, &err);
  if (rc != 0) {
    ADD_FAILURE() << "pack-assets.mjs failed (" << rc << "): " << err;
    return nullptr;
  }
  f->blob = read_file(f->out / "assets.bin");
  f->index = core::Json::parse(read_file(f->out / "assets_index.json"));
  std::vector<config::assets::Asset> entries;
  for (const auto& e : f->index["entries"]) {
    const std::string& key = f->keys.emplace_back(e["path"].get<std::string>());
    const auto offset = e["offset"].get<size_t>();
    const auto size = e["size"].get<size_t>();
    entries.push_back(config::assets::Asset{key, std::string_view(f->blob).substr(offset, size),
                                    config::assets::content_type_for(key), e["usize"].get<size_t>()});
  }
  std::vector<std::string_view> hashes;
  for (const auto& h : f->index["script_hashes"]) hashes.push_back(f->hashes.emplace_back(h.get<std::string>()));
  f->table = config::assets::Table(std::move(entries), std::move(hashes));
  return f;
}

}  // namespace velmo::testing
