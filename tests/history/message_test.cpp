// The chat message records as the model service and the history files see them: key order,
// which members are left out, and how null and unknown members read.
#include "dialogue/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamiro {
namespace {

TEST(MessageJson, WritesKeysInOrderAndOmitsOnlyTheOptionalOnes) {
  struct Case {
    const char* name;
    Message message;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"empty content is still written", {.role = "assistant"},
       R"({"role":"assistant","content":""})"},
      {"tool calls, arguments stay a string",
       {.role = "assistant",
        .toolCalls = {{.id = "c1",
                       .type = "function",
                       .function = {.name = "tamiro_action", .arguments = R"({"action":"spawn"})"}},
                      {}}},
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"tamiro_action","arguments":"{\"action\":\"spawn\"}"}},)"
       R"({"id":"","type":"","function":{"name":"","arguments":""}}]})"},
      {"tool result", {.role = "tool", .content = "{}", .toolCallID = "c1"},
       R"({"role":"tool","content":"{}","tool_call_id":"c1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::encode(c.message), c.want);
    Message back;
    EXPECT_TRUE(json::decode(c.want, back).ok());
    EXPECT_EQ(back, c.message);
  }
}

TEST(MessageJson, NullAndMissingReadAsEmpty) {
  Message m;
  ASSERT_TRUE(json::decode(
                  R"({"role":"assistant","content":null,"tool_calls":null,"refusal":"x",)"
                  R"("tool_call_id":null})",
                  m)
                  .ok());
  EXPECT_EQ(m, Message{.role = "assistant"});

  // A reply that carries only tool calls, with arguments as the model wrote them.
  ASSERT_TRUE(json::decode(R"({"role":"assistant","tool_calls":[{"id":"a","type":"function",)"
                           R"("function":{"name":"tamiro_action","arguments":"{\"x\": 1}"}}]})",
                           m)
                  .ok());
  ASSERT_EQ(m.toolCalls.size(), 1u);
  EXPECT_EQ(m.content, "");
  EXPECT_EQ(m.toolCalls[0].function.arguments, R"({"x": 1})");
}

}  // namespace
}  // namespace tamiro
