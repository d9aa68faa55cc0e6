#include "config/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <set>

#include "config/packed_fixture.hpp"

namespace velmo {
namespace {

using testing::pack_fixture;
using testing::read_file;

std::string sha256_source_hash(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The hashes a table must carry: one per script module, of its uncompressed text.
std::multiset<std::string> expected_hashes(const config::assets::Table& t) {
  std::multiset<std::string> out;
  for (const auto& a : t.all()) {
    if (a.path.ends_with(".js")) out.insert(sha256_source_hash(config::assets::decompress(a).value()));
  }
  return out;
}

std::multiset<std::string> carried_hashes(const config::assets::Table& t) {
  std::multiset<std::string> out;
  for (auto h : t.script_hashes()) out.insert(std::string(h));
  return out;
}

TEST(AssetTable, ResolveFallbackChain) {
  auto f = pack_fixture();
  ASSERT_TRUE(f);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/overlay", "/overlay.html"},          // path + ".html"
      {"/overlay/", "/overlay.html"},         // one trailing "/" dropped first
      {"/overlay.html", "/overlay.html"},
      {"/docs", "/docs/index.html"},          // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/geo/world.json", "/geo/world.json"},
      {"/assets/Main0001.js", "/assets/Main0001.js"},
      {"/assets/", "/index.html"},
      {"/assets", "/index.html"},
      {"/nope", "/index.html"},
      {"/assets/Missing1.js", "/index.html"},  // a missing module arrives as the main page
      {"/OVERLAY", "/index.html"},             // keys are case-sensitive
      {"//", "/index.html"},
      {"/overlay//", "/index.html"},           // only one "/" is dropped
      {"overlay", "/overlay.html"},
  };
  for (const auto& [request, key] : cases) {
    const config::assets::Asset* a = f->table.resolve(request);
    ASSERT_NE(a, nullptr) << request;
    EXPECT_EQ(a->path, key) << "request " << request;
  }
  EXPECT_EQ(f->table.find("/overlay"), nullptr);
  EXPECT_EQ(f->table.find("/assets/"), nullptr);
  ASSERT_NE(f->table.find("/overlay.html"), nullptr);
}

TEST(AssetTable, ResolveOnAnEmptyTableFindsNothing) {
  config::assets::Table empty;
  EXPECT_EQ(empty.resolve("/"), nullptr);
  EXPECT_EQ(empty.resolve("/x"), nullptr);
  EXPECT_EQ(empty.find("/index.html"), nullptr);
}

TEST(AssetTable, EveryFileDecompressesToItsBytes) {
  auto f = pack_fixture();
  ASSERT_TRUE(f);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f->dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + std::filesystem::relative(entry.path(), f->dist).generic_string();
    const config::assets::Asset* a = f->table.find(key);
    ASSERT_NE(a, nullptr) << key;
    EXPECT_EQ(config::assets::decompress(*a).value(), read_file(entry.path())) << key;
  }
  EXPECT_EQ(files, f->table.all().size());
  // Keys come out in byte order.
  for (size_t i = 1; i < f->table.all().size(); ++i) {
    EXPECT_LT(f->table.all()[i - 1].path, f->table.all()[i].path);
  }
}

TEST(AssetTable, CorruptStreamsAreRefused) {
  auto f = pack_fixture();
  ASSERT_TRUE(f);
  const config::assets::Asset* good = f->table.find("/assets/Font0005.woff2");
  ASSERT_NE(good, nullptr);
  const std::vector<config::assets::Asset> bad = {
      {good->path, "not brotli at all", good->content_type, good->size},
      {good->path, good->brotli.substr(0, good->brotli.size() / 2), good->content_type, good->size},  // cut short
      {good->path, good->brotli, good->content_type, good->size - 1},  // longer than recorded
      {good->path, good->brotli, good->content_type, good->size + 1},  // shorter than recorded
      {good->path, std::string_view(), good->content_type, good->size},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    auto unpacked = config::assets::decompress(bad[i]);
    ASSERT_FALSE(unpacked) << "case " << i;
    EXPECT_EQ(unpacked.error(), "corrupt asset stream: " + std::string(good->path)) << "case " << i;
  }
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/Ab_-12Cd.js", "text/javascript"},
      {"/assets/x.mjs", "text/javascript"},
      {"/assets/n0EKKKj3.css", "text/css"},
      {"/geo/world-110m.json", "application/json"},
      {"/assets/KaTeX.woff2", "font/woff2"},
      {"/assets/KaTeX.woff", "font/woff"},
      {"/assets/codicon.ttf", "font/ttf"},
      {"/geo/earth-topology.png", "image/png"},
      {"/geo/earth-night.jpg", "image/jpeg"},
      {"/x.JPEG", "image/jpeg"},
      {"/logo.svg", "image/svg+xml"},
      {"/assets/ort.wasm", "application/wasm"},
      {"/assets/model.onnx", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.js/README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(config::assets::content_type_for(path), type) << path;
}

TEST(AssetTable, ScriptHashesAreTheSha256OfEachModule) {
  auto f = pack_fixture();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->table.script_hashes().size(), 3u);
  EXPECT_EQ(carried_hashes(f->table), expected_hashes(f->table));
  for (auto h : f->table.script_hashes()) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AssetPack, RefusesFoldersThatBreakThePages) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* error;  // empty: packs
  };
  const std::string page = "<!doctype html><script type=\"module\" src=\"/assets/Abcd1234.js\"></script>";
  const std::vector<Case> cases = {
      {"sound", {{"index.html", page}, {"assets/Abcd1234.js", "1"}}, ""},
      {"no index page", {{"other.html", "<p>"}}, "holds no index.html"},
      {"built name too long", {{"index.html", "<p>"}, {"assets/Abcd12345.js", "1"}}, "is not a built name"},
      {"built name with a dot", {{"index.html", "<p>"}, {"assets/Ab.d1234.js", "1"}}, "is not a built name"},
      {"page names a missing file", {{"index.html", page}}, "names /assets/Abcd1234.js"},
      {"inline script", {{"index.html", "<script>alert(1)</script>"}}, "has an inline script"},
      {"overlay style without nonce",
       {{"index.html", "<p>"}, {"overlay.html", "<style>body{}</style>"}},
       "__VELMO_STYLE_NONCE__"},
      {"file name with a blank", {{"index.html", "<p>"}, {"a b.txt", "x"}}, "unsupported file name"},
  };
  for (const auto& c : cases) {
    const auto dist = testing::make_temp_dir("dist");
    for (const auto& [rel, text] : c.files) {
      std::filesystem::create_directories((dist / rel).parent_path());
      std::ofstream(dist / rel, std::ios::binary) << text;
    }
    const auto out = testing::make_temp_dir("out");
    std::string err;
    const int rc = testing::run_pack(dist, out, &err);
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(rc, 0) << c.name << ": " << err;
    } else {
      EXPECT_EQ(rc, 1) << c.name;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    }
    std::filesystem::remove_all(dist);
    std::filesystem::remove_all(out);
  }
}

// The table built into this program (empty when it was built without the interface).
TEST(EmbeddedAssets, PagesAndModulesAreConsistent) {
  const config::assets::Table& t = config::assets::embedded();
  if (t.empty()) GTEST_SKIP() << "built without the interface";
  const config::assets::Asset* index = t.find("/index.html");
  const config::assets::Asset* overlay = t.find("/overlay.html");
  ASSERT_NE(index, nullptr);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(t.resolve("/"), index);
  EXPECT_EQ(t.resolve("/overlay"), overlay);

  const std::regex built(R"(/assets/[A-Za-z0-9_-]{8}\.[A-Za-z0-9]+)");
  for (const auto& a : t.all()) {
    if (a.path.starts_with("/assets/")) {
      EXPECT_TRUE(std::regex_match(std::string(a.path), built)) << a.path;
    }
    EXPECT_TRUE(config::assets::decompress(a)) << a.path;
  }
  EXPECT_EQ(carried_hashes(t), expected_hashes(t));
  EXPECT_FALSE(t.script_hashes().empty());

  const std::string main_page = config::assets::decompress(*index).value();
  const std::string overlay_page = config::assets::decompress(*overlay).value();
  EXPECT_NE(main_page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(main_page.find("<title>Velmo Agent</title>"), std::string::npos);
  EXPECT_NE(main_page.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(main_page.find("rel=\"modulepreload\""), std::string::npos);
  EXPECT_NE(main_page.find("rel=\"stylesheet\""), std::string::npos);
  EXPECT_NE(overlay_page.find("<title>Velmo Orvu</title>"), std::string::npos);
  EXPECT_NE(overlay_page.find("<style nonce=\"__VELMO_STYLE_NONCE__\">"), std::string::npos);
  EXPECT_NE(overlay_page.find("<div id=\"overlay-root\"></div>"), std::string::npos);
  EXPECT_EQ(overlay_page.find("rel=\"stylesheet\""), std::string::npos);

  // The head of each page, in document order.
  auto in_order = [](const std::string& page, const std::vector<std::regex>& parts) {
    size_t from = 0;
    for (const auto& re : parts) {
      std::smatch m;
      std::string rest = page.substr(from);
      if (!std::regex_search(rest, m, re)) return false;
      from += m.position(0) + m.length(0);
    }
    return true;
  };
  const std::regex charset(R"(<meta charset="UTF-8")"), viewport(
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0")");
  const std::regex module_script(R"(<script type="module" crossorigin src="/assets/[^"]+\.js"></script>)");
  const std::regex preload(R"(<link rel="modulepreload" crossorigin href="/assets/[^"]+\.js")");
  EXPECT_TRUE(in_order(main_page, {charset, viewport, std::regex("<title>Velmo Agent</title>"), module_script, preload,
                                   std::regex(R"(<link rel="stylesheet" crossorigin href="/assets/[^"]+\.css")"),
                                   std::regex("</head>"), std::regex("<body>"), std::regex("<div id=\"root\"></div>")}))
      << main_page;
  EXPECT_TRUE(in_order(overlay_page, {charset, viewport, std::regex("<title>Velmo Orvu</title>"),
                                      std::regex("<style nonce=\"__VELMO_STYLE_NONCE__\">"), module_script, preload,
                                      std::regex("</head>"), std::regex("<div id=\"overlay-root\"></div>")}))
      << overlay_page;

  // Every file a page names is in the table under exactly that key.
  const std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
  for (const std::string* page : {&main_page, &overlay_page}) {
    int refs = 0;
    for (std::sregex_iterator it(page->begin(), page->end(), ref), end; it != end; ++it, ++refs) {
      EXPECT_NE(t.find((*it)[1].str()), nullptr) << (*it)[1].str();
    }
    EXPECT_GE(refs, 2);
  }
}

}  // namespace
}  // namespace velmo
