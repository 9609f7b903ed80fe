// The event-stream reader on its own: every way a stream may be cut into reads gives the same
// events, and the limits hold.
#include "services/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamiro {
namespace {

using Events = std::vector<std::string>;

Result<Events> readAll(const std::vector<std::string>& reads, std::size_t maxLine = kMaxEventLine) {
  EventStreamParser parser(maxLine);
  Events events;
  for (const auto& r : reads)
    if (Status st = parser.feed(r, events); !st) return st.error();
  return events;
}

TEST(EventStream, FieldsLineEndsAndEvents) {
  struct Case {
    const char* name;
    std::string stream;
    Events events;
  };
  const Case cases[] = {
      {"one event", "data: a\n\n", {"a"}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"CR alone", "data: a\r\rdata: b\r\r", {"a", "b"}},
      {"line ends mixed", "data: a\r\n\ndata: b\n\r", {"a", "b"}},
      {"data lines of one event join with LF", "data: a\ndata:  b\ndata:\n\n", {"a\n b\n"}},
      {"no space after the colon", "data:x\n\n", {"x"}},
      {"a field without a colon is an empty one", "data\n\n", {""}},
      {"comments and other fields are passed over",
       ": keep-alive\n\nevent: message\nid: 7\nretry: 10\nmystery: 1\ndata: y\n\n", {"y"}},
      {"a blank line without data is no event", "\n\n\nevent: x\n\n", {}},
      {"DONE is data like any other", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"an unfinished event at the end is dropped", "data: a\n\ndata: b\n", {"a"}},
      {"a field named like data is not data", "datas: a\n\n", {}},
      // Failures told in the format's own fields come out as error chunks.
      {"an error field (llama.cpp before it sent failures as data), then [DONE]",
       "data: {\"a\":1}\n\nerror: {\"code\":400,\"message\":\"too long\",\"type\":\"invalid_request_error\"}\n\n"
       "data: [DONE]\n\n",
       {"{\"a\":1}", "{\"error\":{\"code\":400,\"message\":\"too long\",\"type\":\"invalid_request_error\"}}", "[DONE]"}},
      {"an error field that is not JSON", "error: out of memory\n\n", {"{\"error\":\"out of memory\"}"}},
      {"an empty error field is still an error", "error\n\n", {"{\"error\":\"\"}"}},
      {"an error field wins over data beside it", "data: {\"a\":1}\nerror: x\n\n", {"{\"error\":\"x\"}"}},
      {"an event of type error", "event: error\ndata: {\"message\":\"busy\"}\n\n", {"{\"error\":{\"message\":\"busy\"}}"}},
      {"an event of type error that is an error chunk already",
       "event: error\ndata: {\"error\":{\"message\":\"busy\"}}\n\n", {"{\"error\":{\"message\":\"busy\"}}"}},
      {"the type lasts one event", "event: error\n\ndata: a\n\n", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = readAll({c.stream});
    ASSERT_TRUE(whole.ok()) << whole.error().text;
    EXPECT_EQ(*whole, c.events);
  }
}

// Reads end anywhere: between CR and LF, inside "data:", inside a UTF-8 character.
TEST(EventStream, SameEventsHoweverTheStreamIsCut) {
  const std::string stream =
      ": ping\r\n\r\ndata: {\"content\":\"Привет… мир\"}\r\n\r\ndata: строка\r\ndata: вторая\r\rerror: сбой\r\n\r\ndata: [DONE]\n\n";
  const Events expected = {"{\"content\":\"Привет… мир\"}", "строка\nвторая", "{\"error\":\"сбой\"}", "[DONE]"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto events = readAll({stream.substr(0, cut), stream.substr(cut)});
    ASSERT_TRUE(events.ok()) << cut;
    EXPECT_EQ(*events, expected) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char b : stream) bytes.emplace_back(1, b);
  auto events = readAll(bytes);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, expected);
}

TEST(EventStream, LongLinesAndEventsFailForGood) {
  const std::string tooLong = "event stream: a line or an event over 1 MiB";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"a line in one read", {"data: " + std::string(20, 'x') + "\n\n"}},
      {"a line over many reads", {"data: 0123", "456789", "abcdefghij"}},
      {"a comment", {": " + std::string(30, 'c')}},
      {"short data lines that make a long event", {"data: 0123456789\ndata: 0123456789\n"}},
      {"error and data lines that make a long event", {"error: 0123456789\ndata: 0123456789\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamParser parser(16);
    Events events;
    Status st;
    for (const auto& r : c.reads)
      if (st = parser.feed(r, events); !st) break;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, tooLong);
    // Nothing more is read after the limit was passed.
    const Status after = parser.feed("data: a\n\n", events);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(events.empty());
  }
  // At the real limit: a line of exactly 1 MiB passes, one byte more fails.
  const std::string field = "data: ";
  auto fits = readAll({field + std::string(kMaxEventLine - field.size(), 'x') + "\n\n"});
  ASSERT_TRUE(fits.ok()) << fits.error().text;
  EXPECT_EQ(fits->size(), 1u);
  EXPECT_FALSE(readAll({field, std::string(kMaxEventLine - field.size() + 1, 'x')}).ok());
}

}  // namespace
}  // namespace tamiro
