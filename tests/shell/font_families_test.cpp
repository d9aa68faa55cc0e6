// Which families of a font stack the window's engine takes, answered from fontconfig, on a
// configuration of the test's own: one folder of fonts and a few aliases.
#include "shell/font_families.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmo::shell {
namespace {

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu";

class FontFamilies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(kFontDir) + "/DejaVuSans.ttf")) GTEST_SKIP() << "no DejaVu fonts";
    cache_ = std::filesystem::temp_directory_path() / ("velmo-fc-" + std::to_string(::getpid()));
    const std::string conf = std::string("<?xml version=\"1.0\"?><fontconfig>") + "<dir>" + kFontDir + "</dir>" +
                             "<cachedir>" + cache_.string() + "</cachedir>" +
                             // Bound as "same": the engine takes it for what it matches.
                             "<alias binding=\"same\"><family>Metric Twin</family><accept><family>DejaVu Sans</family></accept></alias>"
                             // The first preferred family is there: taken.
                             "<alias><family>system-ui</family><prefer><family>DejaVu Serif</family></prefer></alias>"
                             // The first preferred family is missing: not taken, though a later one is there.
                             "<alias><family>desk-ui</family><prefer><family>Cantarell</family><family>DejaVu Sans</family></prefer></alias>"
                             "</fontconfig>";
    config_ = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config_, reinterpret_cast<const FcChar8*>(conf.c_str()), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(config_));
    ASSERT_TRUE(FcConfigSetCurrent(config_));
  }
  void TearDown() override {
    if (config_) {
      FcConfigDestroy(config_);
      // Back to no configuration at all: the next user of fontconfig loads the system's again.
      FcFini();
    }
    std::error_code ec;
    if (!cache_.empty()) std::filesystem::remove_all(cache_, ec);
  }

  FcConfig* config_ = nullptr;
  std::filesystem::path cache_;
};

TEST_F(FontFamilies, TakenAsTheEngineDecides) {
  const struct {
    const char* family;
    bool taken;
  } cases[] = {
      {"DejaVu Sans", true},  {"dejavu sans mono", true}, {"Cantarell", false},   {"-apple-system", false},
      {"Metric Twin", true},  {"system-ui", true},        {"desk-ui", false},     {"sans-serif", true},
      {"monospace", true},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_takes_family(c.family), c.taken) << c.family;
}

TEST_F(FontFamilies, AnswersTheTakenOnesOfAStackOrRefusesWhatIsNotOne) {
  EXPECT_EQ(font_families_answer(" 'DejaVu Serif', Cantarell,\"Metric Twin\" , Ubuntu"), R"(["DejaVu Serif","Metric Twin"])");
  EXPECT_EQ(font_families_answer("Cantarell"), "[]");
  std::string many;
  for (size_t i = 0; i <= kMaxFontFamilies; ++i) many += (i ? ",f" : "f") + std::to_string(i);
  for (const std::string& bad : {std::string(), std::string("a,,b"), std::string("a, ''"), std::string("x\0y", 3), many,
                                 std::string(kMaxFontFamilyBytes + 1, 'a')})
    EXPECT_EQ(font_families_answer(bad), std::nullopt) << bad.size();
}

}  // namespace
}  // namespace velmo::shell
