// The chat-completion message records: what the model service is sent and answers with, and
// the elements of the conversation history files.
//
// Keys are written in declared order; "tool_calls" and "tool_call_id" only when not empty,
// everything else always (an empty "content" is written as ""). Reading ignores unknown keys and
// leaves a field empty when its member is missing or null, so a null "content" reads as "".
//
// Plain values: no locking, no blocking.
#pragma once

#include <string>
#include <vector>

#include "util/json.hpp"

namespace tamiro {

// One tool call that the model asked for. `function.arguments` is JSON text kept as a string:
// it goes back to the model as a string, never as a nested object.
struct ToolCall {
  struct Function {
    std::string name, arguments;

    template <class V>
    void fields(V& v) {
      v("name", name);
      v("arguments", arguments);
    }
    bool operator==(const Function&) const = default;
  };

  std::string id, type;
  Function function;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("type", type);
    v("function", function);
  }
  bool operator==(const ToolCall&) const = default;
};

// One message: "system", "user", "assistant" or "tool".
struct Message {
  std::string role, content;
  std::vector<ToolCall> toolCalls;
  std::string toolCallID;

  template <class V>
  void fields(V& v) {
    v("role", role);
    v("content", content);
    v("tool_calls", toolCalls, json::omitEmpty);
    v("tool_call_id", toolCallID, json::omitEmpty);
  }
  bool operator==(const Message&) const = default;
};

}  // namespace tamiro
