// A chat-completion reply put together from the events of a streamed reply, so that it ends as
// the same message a whole reply would carry: the "choices[0].delta.content" pieces joined; the
// "delta.tool_calls" merged by "index" (id, type and name as they come, the "arguments" pieces
// joined in order; calls may interleave and come in any order of index); "finish_reason" kept.
// An event {"error":{"message":…}} fails with that message; "[DONE]" ends the reply; chunks
// without choices (usage reports) and unknown members are passed over.
//
// Pure: one reply at a time, any thread, never blocks.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "dialogue/message.hpp"
#include "util/result.hpp"

namespace tamiro {

// Tool-call indexes from 0 up to this (excluded) are accepted.
inline constexpr std::int64_t kMaxStreamedToolCalls = 64;

class StreamedReply {
 public:
  // Reads one event's data and returns the text it adds to the content (often empty). A chunk
  // that is not JSON gives the reader's error; an error event, a tool-call index out of range
  // or anything after "[DONE]" gives a text of ours.
  Result<std::string> add(std::string_view data);

  // "[DONE]" came, or a choice said why it finished: the reply is whole.
  bool complete() const { return done_ || !finishReason_.empty(); }
  bool done() const { return done_; }
  const std::string& finishReason() const { return finishReason_; }
  // Whether any chunk with a choice came.
  bool anyChoice() const { return anyChoice_; }

  // The message as a whole reply would carry it. Tool-call indexes must run from 0 without a
  // gap.
  Result<Message> message() const;

 private:
  std::string content_;
  std::map<std::int64_t, ToolCall> calls_;
  std::string finishReason_;
  bool done_ = false;
  bool anyChoice_ = false;
};

}  // namespace tamiro
