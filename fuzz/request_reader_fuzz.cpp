// Headless mode's input: JSON lines read and answered one by one. Any bytes get an answer per
// non-blank line and the run ends with status 0. Each line is also recoded as the relay recodes a
// model's answer, which must write what reading and writing it would.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command/dispatcher.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_fast.hpp"
#include "platform/platform.hpp"
#include "headless/headless.hpp"

namespace {

const velmo::CommandTable& table() {
  static const velmo::CommandTable t = [] {
    velmo::CommandTable t;
    t.sync("sync_echo_cmd", [](velmo::ArgReader& a, velmo::CallContext&) -> velmo::OJson {
      const auto n = a.u64("n");
      return n;
    });
    t.sync("sync_fail_cmd", [](velmo::ArgReader&, velmo::CallContext&) -> velmo::OJson { velmo::fail("refused"); });
    t.async("async_text_cmd", [](velmo::ArgReader& a, velmo::CallContext&) -> velmo::OJson {
      return velmo::OJson(a.text("text"));
    });
    return t;
  }();
  return t;
}

void check_recode(std::string_view text) {
  using velmo::json_fast::Outcome;
  std::string out;
  const Outcome outcome = velmo::json_fast::recode(text, out);
  if (outcome == Outcome::Unsure) return;  // left to the readers
  const auto read = velmo::parse_json(text);
  const bool agrees = outcome == Outcome::Read ? read && out == velmo::dump_json(*read) : !read && out.empty();
  if (!agrees) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each line alone, as the reader takes it.
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    (void)velmo::read_request(line);
    check_recode(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (text.empty()) return 0;
  // The whole input through the front end.
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::string copy(text);
  std::FILE* in = fmemopen(copy.data(), copy.size(), "r");
  if (!in || !sink) std::abort();
  velmo::ManagedState state;
  const int rc = velmo::run_headless(table(), state, velmo::platform::real_platform(),
                                     [](velmo::AppHandle&, velmo::ShellHooks&) { return velmo::Status::ok(); }, in, sink);
  std::fclose(in);
  if (rc != 0) std::abort();
  return 0;
}
