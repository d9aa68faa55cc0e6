#pragma once
// A command's blocking work (a file-system walk, a child process) answered from the blocking thread
// that ran it, so no thread waits for it.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "command/responder.hpp"
#include "core/blocking_task.hpp"

namespace velmo::command {

// Runs `work` on the runtime's blocking pool and settles `r` there with `to_answer(result)` (with
// no argument for work that returns nothing), an OJson or JSON text: the calling thread goes on at
// once and no thread waits for the work. Its failures answer as the work's own (`label` names it).
template <class F, class ToAnswer>
void answer_from_blocking(Responder& r, std::string_view label, F work, ToAnswer to_answer) {
  using R = std::invoke_result_t<F>;
  core::run_blocking_then(
      label, std::move(work),
      [r = std::make_shared<Responder>(std::move(r)), name = std::string(label),
       to_answer = std::move(to_answer)](core::BlockingOutcome<R>& outcome) mutable {
        settle_with(*r, name, [&](Responder& out) {
          auto answer = [&] {
            if constexpr (std::is_void_v<R>) {
              outcome.get();
              return to_answer();
            } else {
              return to_answer(outcome.get());
            }
          }();
          if constexpr (std::is_same_v<std::decay_t<decltype(answer)>, std::string>)
            out.resolve_text(std::move(answer));
          else
            out.resolve(answer);
        });
      });
}

}  // namespace velmo::command
