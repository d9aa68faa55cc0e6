#include "feedback/commands.hpp"

#include "core/json_list.hpp"
#include "feedback/feedback.hpp"

namespace velmo::feedback {

void register_feedback_commands(CommandTable& t) {
  t.sync("feedback_learned_preferences",
         [](ArgReader&, CallContext&) { return json_list(feedback::learned_preferences()); });
  t.sync("feedback_pattern_suggestions",
         [](ArgReader&, CallContext&) { return json_list(feedback::pattern_suggestions()); });
}

}  // namespace velmo::feedback
