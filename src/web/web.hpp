#pragma once
// Web access for the assistant: page fetch with HTML reduction, web search on a plain-HTML
// results page, and a network probe. Each call builds its own client exchange; no state is kept.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "command/command_table.hpp"
#include "config/app_config.hpp"
#include "core/json.hpp"
#include "platform/http.hpp"

namespace velmo::web {

// The search service's base address is a setting; this is its built-in value.
inline constexpr std::string_view kSearchBaseSetting = config::kEnvWebSearchBase;
inline constexpr std::string_view kDefaultSearchBase = "https://html.duckduckgo.com";

// Limits of one exchange; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds read{20000};
};
inline constexpr Limits kFetchLimits{};
inline constexpr Limits kProbeLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(15000)};

// Each exchange below ends as soon as `quit` is stopped (the program is quitting): nothing bounds a
// whole exchange, and a server that sends a byte now and then would otherwise hold it for ever. The
// call then fails with core::kQuittingText.

// browser_fetch_local: the FetchedPage answer, or CommandError with the exact text.
core::OJson fetch_page(platform::HttpClient& http, std::string_view url, Limits limits = kFetchLimits,
                       std::stop_token quit = {});
// web_search_local against `base` (scheme and host, no trailing slash needed).
core::OJson web_search(platform::HttpClient& http, std::string_view base, std::string_view query,
                       std::optional<uint64_t> k, Limits limits = kFetchLimits, std::stop_token quit = {});
// net_probe: always an answer, but for quitting's.
core::OJson net_probe(platform::HttpClient& http, std::string_view url, Limits limits = kProbeLimits,
                      std::stop_token quit = {});

// The query as the search page expects it (form encoding with upper-case hex).
std::string encode_query(std::string_view q);

void register_web_commands(command::CommandTable& t);

}  // namespace velmo::web
