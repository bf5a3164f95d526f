#include "runner/chat/content_parts.hpp"

#include <gtest/gtest.h>

namespace quillet::runner::chat {
namespace {

using nlohmann::json;

std::vector<json> msgs(std::string_view text) { return json::parse(text).get<std::vector<json>>(); }

TEST(ContentParts, RoleCheck) {
  EXPECT_EQ(check_message_roles({}), std::nullopt);
  EXPECT_EQ(check_message_roles(msgs(R"([{"role":"system"},{"role":"developer"},{"role":"user"},
      {"role":"assistant"},{"role":"tool"},{"role":"function"}])")),
            std::nullopt);
  const std::string tail = " (expected one of system, developer, user, assistant, tool, function)";
  struct Case {
    const char* messages;
    std::string text;
  };
  const Case cases[] = {
      {R"([{"role":"user"},{"role":"critic"}])", "unsupported message role \"critic\"" + tail},
      {R"([{"content":"hi"}])", "unsupported message role \"\"" + tail},
      {R"([{"role":5}])", "unsupported message role \"\"" + tail},
      {R"(["user"])", "unsupported message role \"\"" + tail},
      {R"([{"role":"User"}])", "unsupported message role \"User\"" + tail},
      {R"([{"role":"a\"b"}])", "unsupported message role \"a\\\"b\"" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(check_message_roles(msgs(c.messages)), c.text) << c.messages;
}

TEST(ContentParts, PartCheck) {
  EXPECT_EQ(check_content_parts(msgs(R"([{"role":"user","content":[
      {"type":"text"},{"type":"input_text"},{"type":"output_text"},{"type":"image"},{"type":"image_url"},
      {"type":"input_image"},{"type":"audio"},{"type":"audio_url"},{"type":"input_audio"},{"type":"file"},
      {"type":"input_file"}]},{"role":"user","content":"plain"},{"role":"user","content":{"type":"video"}}])")),
            std::nullopt);
  const std::string tail = " (this server accepts text, images, audio and PDF files)";
  struct Case {
    const char* messages;
    std::string text;
  };
  const Case cases[] = {
      {R"([{"role":"user","content":[{"type":"video"}]}])", "unsupported content part type \"video\"" + tail},
      {R"([{"role":"user","content":["text"]}])", "unsupported content part type \"\"" + tail},
      {R"([{"role":"user","content":[{"text":"x"}]}])", "unsupported content part type \"\"" + tail},
      {R"([{"role":"user","content":"x"},{"role":"assistant","content":[{"type":"text"},{"type":"refusal"}]}])",
       "`refusal` parts belong to assistant history the server generated, not to a request"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_content_parts(msgs(c.messages)), c.text) << c.messages;
}

TEST(ContentParts, NormalisationForTheTemplate) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])",
       R"([{"content":"ab","role":"user"}])"},
      {R"([{"role":"user","content":[]}])", R"([{"content":"","role":"user"}])"},
      {R"([{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"output_text"},{"type":"text","text":5}]}])",
       R"([{"content":"a","role":"user"}])"},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"hi"}]}])",
       R"([{"content":[{"type":"image"},{"text":"hi","type":"text"}],"role":"user"}])"},
      {R"([{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"x"}},{"type":"input_image","image_url":"u"},{"type":"file","file":{}}]}])",
       R"([{"content":[{"type":"audio"},{"type":"image"},{"file":{},"type":"file"}],"role":"user"}])"},
      {R"([{"role":"user","content":null}])", R"([{"role":"user"}])"},
      {R"([{"role":"assistant","content":null,"tool_calls":[{"function":{"name":"f","arguments":"{\"x\":1}"}}]}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"x":1},"name":"f"}}]}])"},
      {R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"[1,2]"}},{"function":{"arguments":"{bad"}}]}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"[1,2]"}},{"function":{"arguments":"{bad"}}]}])"},
      {R"([{"role":"assistant","content":"x","tool_calls":[]}])",
       R"([{"content":"x","role":"assistant","tool_calls":[]}])"},
      {R"(["not a message"])", R"(["not a message"])"},
  };
  for (const auto& c : cases) {
    auto in = msgs(c.in);
    const auto before = in;
    EXPECT_EQ(json(normalize_messages_for_template(in)).dump(), c.out) << c.in;
    EXPECT_EQ(in, before);
  }
  // Arguments nested past the reader's depth limit stay text instead of
  // exhausting the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  json call = {{"function", {{"arguments", "{\"a\":" + deep + "}"}}}};
  auto out = normalize_messages_for_template(std::vector<json>{{{"role", "assistant"}, {"tool_calls", {call}}}});
  EXPECT_TRUE(out[0]["tool_calls"][0]["function"]["arguments"].is_string());
}

TEST(ContentParts, AudioFlattening) {
  auto m = msgs(R"([{"role":"user","content":[{"type":"text","text":"hi"},{"type":"audio"}]},
      {"role":"user","content":[{"audio_url":{"url":"u"}},{"type":"text","text":"a"},{"type":"image"},{"audio":{}},{"type":"text","text":"b"}]},
      {"role":"user","content":"plain"}])");
  flatten_audio_content(m, "P");
  EXPECT_EQ(m[0]["content"], "Phi");
  EXPECT_EQ(m[1]["content"], "PPab");
  EXPECT_EQ(m[2]["content"], "plain");
}

}  // namespace
}  // namespace quillet::runner::chat
