#include "packs/cuda/recurrent_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

using P = DnStatePrecision;

std::expected<P, std::string> parse(std::map<std::string, std::string> env) {
  return parse_dn_state_precision([&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(DnStatePrecision, OneReaderForEverySwitch) {
  const std::string f8 = "QUILLET_DN_STATE_F8", f16 = "QUILLET_DN_STATE_F16", bf16 = "QUILLET_DN_STATE_BF16";
  struct Case {
    std::map<std::string, std::string> env;
    P want;
  } cases[] = {
      {{}, P::F32},
      {{{f16, "1"}}, P::F16},
      {{{f16, "0"}}, P::F32},
      {{{f16, ""}}, P::F32},  // empty counts as unset
      {{{f16, "2"}}, P::F16},
      {{{bf16, "1"}}, P::Bf16},
      {{{bf16, "0"}}, P::F32},  // 0 means off for every switch
      {{{f8, "1"}, {bf16, "1"}}, P::E4m3},
      {{{f8, "0"}, {bf16, "0"}}, P::F32},
      {{{f8, "1"}, {f16, "1"}}, P::E4m3},
      {{{f16, "1"}, {bf16, "1"}}, P::F16},
  };
  for (const auto& c : cases) {
    auto got = parse(c.env);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {f16, "yes"}, {bf16, "true"}, {f8, " 1"}, {f16, "1.0"}, {f16, std::string(200, '1')}}) {
    auto got = parse({{name, value}});
    ASSERT_FALSE(got.has_value()) << name << "=" << value;
    EXPECT_NE(got.error().find(name), std::string::npos) << got.error();
    EXPECT_NE(got.error().find("set it to 1"), std::string::npos);
  }
  // A bad value is reported even below a switch that is on.
  EXPECT_FALSE(parse({{f8, "1"}, {f16, "yes"}}).has_value());
  EXPECT_EQ(dn_state_elem_bytes(P::F32), 4u);
  EXPECT_EQ(dn_state_elem_bytes(P::F16), 2u);
  EXPECT_EQ(dn_state_elem_bytes(P::Bf16), 2u);
  EXPECT_EQ(dn_state_elem_bytes(P::E4m3), 1u);
}

TEST(DnStatePrecision, ResolvedOnceUntilReset) {
  reset_dn_state_precision();
  {
    testing::ScopedEnv env("QUILLET_DN_STATE_F16", "1");
    ASSERT_TRUE(dn_state_precision().has_value());
    EXPECT_EQ(*dn_state_precision(), P::F16);
  }
  // The environment changed; the process keeps what it resolved.
  EXPECT_EQ(*dn_state_precision(), P::F16);
  reset_dn_state_precision();
  EXPECT_EQ(*dn_state_precision(), P::F32);
  {
    testing::ScopedEnv env("QUILLET_DN_STATE_BF16", "on");
    reset_dn_state_precision();
    EXPECT_FALSE(dn_state_precision().has_value());
  }
  reset_dn_state_precision();
}

}  // namespace
}  // namespace quillet::packs::cuda
