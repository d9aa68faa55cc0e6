#include "shell/font_families.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "core/json.hpp"

using namespace velmo::core;

namespace velmo::shell {

namespace {

using Pattern = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;

Pattern none() { return Pattern(nullptr, FcPatternDestroy); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// `family` as the system's configuration turns it into a question: the families matching tries,
// in order, each bound weakly or strongly.
Pattern configured(const std::string& family) {
  Pattern p(FcPatternCreate(), FcPatternDestroy);
  if (!p || !FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()))) return none();
  if (!FcConfigSubstitute(nullptr, p.get(), FcMatchPattern)) return none();
  FcDefaultSubstitute(p.get());
  return p;
}

std::optional<std::string> family_at(const FcPattern* p, int i) {
  FcChar8* s = nullptr;
  if (FcPatternGetString(p, FC_FAMILY, i, &s) != FcResultMatch || !s) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(s));
}

// Whether the configuration binds `other` strongly to `family`: it is one of the families up to
// the last one not bound weakly (a "same" binding counts as strong).
bool strongly_aliased(const std::string& family, std::string_view other) {
  Pattern p = configured(family);
  if (!p) return false;
  int last_strong = -1;
  FcValue v{};
  FcValueBinding binding{};
  for (int i = 0; FcPatternGetWithBinding(p.get(), FC_FAMILY, i, &v, &binding) == FcResultMatch; ++i)
    if (binding != FcValueBindingWeak) last_strong = i;
  for (int i = 0; i <= last_strong; ++i)
    if (auto f = family_at(p.get(), i); f && same_name(*f, other)) return true;
  return false;
}

// The generic names the engine always takes whatever fontconfig matches for them.
bool commonly_used_generic(std::string_view family) {
  static constexpr std::array<std::string_view, 6> kGeneric{"sans", "sans-serif", "serif", "monospace", "fantasy", "cursive"};
  return std::any_of(kGeneric.begin(), kGeneric.end(), [&](std::string_view g) { return same_name(g, family); });
}

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool engine_takes_family(std::string_view name) {
  if (name.empty() || name.size() > kMaxFontFamilyBytes || name.find('\0') != std::string_view::npos) return false;
  if (commonly_used_generic(name)) return true;
  Pattern asked = configured(std::string(name));
  if (!asked) return false;
  const std::optional<std::string> first = family_at(asked.get(), 0);
  if (!first) return false;
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, asked.get(), &result), FcPatternDestroy);
  if (!match) return false;
  for (int i = 0;; ++i) {
    const std::optional<std::string> got = family_at(match.get(), i);
    if (!got) return false;
    if (same_name(*first, *got) || strongly_aliased(*first, *got)) return true;
  }
}

std::optional<std::string> font_families_answer(std::string_view families) {
  if (families.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> names;
  for (size_t at = 0; at <= families.size();) {
    size_t comma = families.find(',', at);
    if (comma == std::string_view::npos) comma = families.size();
    std::string_view name = trimmed(families.substr(at, comma - at));
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
    if (name.empty() || name.size() > kMaxFontFamilyBytes || names.size() == kMaxFontFamilies) return std::nullopt;
    names.emplace_back(name);
    at = comma + 1;
  }
  Json taken = Json::array();
  for (const std::string& n : names)
    if (engine_takes_family(n)) taken.push_back(n);
  return dump_json(taken);
}

}  // namespace velmo::shell
