// The event-stream format (Server-Sent Events) read as its bytes arrive, for streamed model
// replies: lines end at CRLF, LF or CR, and a line may be cut anywhere across reads, also inside
// a UTF-8 character; the "data" fields of one event join with LF; a blank line hands the event
// on; a line that starts with ":" is a comment; other fields ("id", "retry") and unknown ones
// are passed over. An event without data is no event. What is still unfinished at the end of
// the stream is dropped, as the format says.
//
// A failure that a server reports in the format's own fields (an "error" field, as llama.cpp's
// server did before it sent failures as data, or an event of type "error") comes out as the
// data of an error chunk, {"error":…}, the shape the other servers send: whoever reads the
// chunks meets one form of failure, and a failed reply cannot pass for a finished one.
//
// A small state machine that owns its partial line and the event under way; pure, no I/O, any
// thread (one at a time). Its memory is bounded by the longest line it accepts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tamiro {

// Longest line accepted, and so also the longest event's data (its lines joined).
inline constexpr std::size_t kMaxEventLine = 1024 * 1024;

class EventStreamParser {
 public:
  explicit EventStreamParser(std::size_t maxLine = kMaxEventLine) : maxLine_(maxLine) {}

  // Reads the next bytes and appends the data of every event they complete to `events`. A line
  // or an event longer than the limit fails, and so does every later call.
  Status feed(std::string_view bytes, std::vector<std::string>& events);

 private:
  Status line(std::string_view text, std::vector<std::string>& events);
  Status append(std::string& to, bool& has, std::string_view value);
  void dispatch(std::vector<std::string>& events);

  const std::size_t maxLine_;
  std::string partial_;     // the line under way
  std::string data_;        // the event under way
  std::string error_;       // its "error" fields
  bool hasData_ = false;    // a data field came, perhaps empty
  bool hasError_ = false;   // an error field came, perhaps empty
  bool errorType_ = false;  // the event's type is "error"
  bool afterCR_ = false;    // the last byte ended a line with CR: an LF next is part of that end
  bool failed_ = false;
};

}  // namespace tamiro
