// A chat-completion reply put together from the events of a streamed reply, so that it ends as
// the same message a whole reply would carry, whichever server sent it:
// - the text is "choices[0].delta.content", a string or a list of typed parts of which only
//   the "text" parts count, in order ("thinking" parts, "reasoning_content" and "reasoning" are
//   never text);
// - the "delta.tool_calls" are merged into calls: by "index" (id, type and name as they first
//   come, the "arguments" pieces joined in order; calls may interleave and come in any order of
//   index), a call without "index" by its place in its delta's list. A delta starts a new call
//   at a place whose call is under way when it brings another id (or, without "index", another
//   name), or brings arguments where that call's are whole already; except a delta with an empty
//   name whose arguments go on from that call's (a server that gives each piece an id of its
//   own);
// - the reply is whole only once a choice said why it finished ("length" too). An event
//   {"error":…} fails with its message; "[DONE]" ends the reading; chunks without choices
//   (usage, prompt filter results), choices without a delta and unknown members are passed over.
//
// Pure: one reply at a time, any thread, never blocks. Its memory grows only with what it is
// fed, and holds at most kMaxStreamedToolCalls calls.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialogue/message.hpp"
#include "util/result.hpp"

namespace tamiro {

// Tool-call indexes from 0 up to this (excluded) are accepted, and at most this many calls.
inline constexpr std::int64_t kMaxStreamedToolCalls = 64;
// A stream that ends without a finish reason.
inline constexpr const char* kUnfinished = "LLM не закончила ответ";

class StreamedReply {
 public:
  // Reads one event's data and returns the text it adds to the content (often empty). A chunk
  // that is not JSON gives the reader's error; an error event, a tool-call index out of range,
  // too many calls or anything after "[DONE]" gives a text of ours.
  Result<std::string> add(std::string_view data);

  // "[DONE]" came: nothing more is to be read.
  bool done() const { return done_; }
  const std::string& finishReason() const { return finishReason_; }

  // Whether what was read is a whole reply, once the stream is over: a finish reason came;
  // "LLM вернула пустой ответ" when only [DONE] came, without a choice; otherwise "LLM не
  // закончила ответ".
  Status finished() const;

  // The message as a whole reply would carry it. The first tool call at each index must run
  // from 0 without a gap.
  Result<Message> message() const;

 private:
  Status addCall(const boost::json::object& call, std::int64_t place);

  // A call under way, and how far its arguments form one JSON object or array.
  struct Call {
    ToolCall call;
    std::int64_t index = 0;  // where the server put it
    std::size_t round = 0;   // how many calls that index had before
    int depth = 0;
    bool inString = false, escaped = false, closed = false, broken = false;
    void arguments(std::string_view piece);
    bool whole() const { return closed && !broken; }
  };

  std::string content_;
  std::vector<Call> calls_;                    // in order of their first delta
  std::map<std::int64_t, std::size_t> at_;     // index → the call under way there
  std::string finishReason_;
  bool done_ = false;
  bool anyChoice_ = false;
};

// The message of a whole reply that came where a stream was asked for (a server that does not
// stream): as `firstChoice` reads it, except that a "content" of typed parts is read as a
// streamed one is.
Result<Message> firstChoiceOfWhole(std::string_view replyBody);

}  // namespace tamiro
