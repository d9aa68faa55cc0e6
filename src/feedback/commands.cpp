#include "feedback/commands.hpp"

#include "command/managed_state.hpp"
#include "core/json_list.hpp"
#include "feedback/feedback.hpp"
#include "store/store.hpp"

using namespace velmo::core;

namespace velmo::feedback {

void register_feedback_commands(command::CommandTable& t) {
  t.sync("feedback_learned_preferences",
         [](ArgReader&, command::CallContext& ctx) { return json_list(feedback::learned_preferences(ctx.state.service<store::Store>())); });
  t.sync("feedback_pattern_suggestions",
         [](ArgReader&, command::CallContext& ctx) { return json_list(feedback::pattern_suggestions(ctx.state.service<store::Store>())); });
}

}  // namespace velmo::feedback
