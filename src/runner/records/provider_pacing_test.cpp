#include "runner/records/provider_pacing.hpp"
#include "runner/records/server_tools.hpp"

#include <gtest/gtest.h>

namespace quillet::runner::records {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProviderPacing, SlotsFollowTheIntervalAndBackOff) {
  PacingTable table;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(table.reserve(SearchProvider::Brave, t0), 0ns);  // creates the entry
  EXPECT_EQ(table.entry(SearchProvider::Brave).interval, std::nullopt);

  table.set_interval(SearchProvider::Exa, 500ms);
  EXPECT_EQ(table.reserve(SearchProvider::Exa, t0), 0ns);
  EXPECT_EQ(table.reserve(SearchProvider::Exa, t0), 500ms);
  EXPECT_EQ(table.reserve(SearchProvider::Exa, t0 + 200ms), 800ms);
  // Other providers are never delayed by it.
  EXPECT_EQ(table.reserve(SearchProvider::Tavily, t0), 0ns);
  // A long pause frees the provider again.
  EXPECT_EQ(table.reserve(SearchProvider::Exa, t0 + 10s), 0ns);

  // Back-off without an interval: the next request waits it out; a shorter
  // back-off never moves the slot earlier.
  table.back_off(SearchProvider::Perplexity, t0, 5s);
  table.back_off(SearchProvider::Perplexity, t0, 1s);
  EXPECT_EQ(table.reserve(SearchProvider::Perplexity, t0 + 1s), 4s);
  EXPECT_EQ(table.reserve(SearchProvider::Perplexity, t0 + 1s), 4s);  // no interval: same slot

  // Absurd values saturate instead of overflowing.
  table.back_off(SearchProvider::Firecrawl, t0, Clock::duration::max());
  EXPECT_EQ(table.entry(SearchProvider::Firecrawl).next_slot, Clock::time_point::max());
  table.set_interval(SearchProvider::Firecrawl, Clock::duration::max());
  EXPECT_GT(table.reserve(SearchProvider::Firecrawl, t0), 0ns);
  EXPECT_EQ(table.entry(SearchProvider::Firecrawl).next_slot, Clock::time_point::max());
}

TEST(ProviderPacing, KeysAreTheLowercaseNames) {
  EXPECT_EQ(provider_key(SearchProvider::Exa), "exa");
  EXPECT_EQ(provider_key(SearchProvider::Perplexity), "perplexity");
  EXPECT_EQ(reserve_provider_slot(SearchProvider::Brave), std::chrono::steady_clock::duration::zero());
}

TEST(ServerTools, ClientToolsCannotShadowServerTools) {
  using Json = nlohmann::json;
  const std::vector<Json> tools{Json{{"name", "web_search"}}, Json{{"name", "lookup"}}, Json{{"name", 3}},
                                Json{{"name", "mcp_call_tool"}}, Json{{"name", "get_current_time"}}, Json("x")};
  ServerToolFlags flags;
  flags.web_search = true;
  const auto kept = remove_server_tools(tools, {}, flags);
  EXPECT_EQ(Json(kept).dump(), R"([{"name":"lookup"},{"name":3},{"name":"get_current_time"},"x"])");
  // The empty name is a server tool's only when the handler says so.
  const auto strict = remove_server_tools(tools, {"", "lookup"}, ServerToolFlags{false, false, false, true});
  EXPECT_EQ(Json(strict).dump(), R"([{"name":"web_search"}])");
  EXPECT_TRUE(is_server_tool_name("mcp_search_tools", {}, {}));
  EXPECT_FALSE(is_server_tool_name("web_fetch", {}, {}));
  EXPECT_TRUE(is_server_tool_name("analyze_document_forensics", {}, ServerToolFlags{false, false, true, false}));
}

}  // namespace
}  // namespace quillet::runner::records
