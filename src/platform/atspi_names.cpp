#include "platform/atspi_names.hpp"

#include "platform/atspi_ptr.hpp"

namespace velmo::platform {

std::optional<std::string_view> doubled_half(std::string_view name) {
  if (name.size() < 3 || name.size() % 2 == 0) return std::nullopt;
  const size_t half = name.size() / 2;
  if (name[half] != ' ') return std::nullopt;
  const std::string_view a = name.substr(0, half), b = name.substr(half + 1);
  if (a != b || a.front() == ' ' || a.back() == ' ') return std::nullopt;
  return a;
}

std::string name_without_label_echo(AtspiAccessible* acc, std::string name) {
  const std::optional<std::string_view> half = doubled_half(name);
  if (!half || !acc) return name;
  GError* err = nullptr;
  GArray* relations = atspi_accessible_get_relation_set(acc, &err);
  if (err) g_error_free(err);
  if (!relations) return name;
  bool echo = false;
  for (guint i = 0; i < relations->len && !echo; ++i) {
    AtspiRelation* rel = g_array_index(relations, AtspiRelation*, i);
    if (!rel || atspi_relation_get_relation_type(rel) != ATSPI_RELATION_LABELLED_BY) continue;
    for (gint t = 0; t < atspi_relation_get_n_targets(rel) && !echo; ++t) {
      AtspiPtr<AtspiAccessible> target(atspi_relation_get_target(rel, t));
      if (!target) continue;
      GError* name_err = nullptr;
      gchar* label = atspi_accessible_get_name(target.get(), &name_err);
      if (name_err) g_error_free(name_err);
      echo = label && std::string_view(label) == *half;
      g_free(label);
    }
  }
  for (guint i = 0; i < relations->len; ++i) g_object_unref(g_array_index(relations, AtspiRelation*, i));
  g_array_free(relations, TRUE);
  return echo ? std::string(*half) : name;
}

}  // namespace velmo::platform
