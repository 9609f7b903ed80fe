// The status page's events: what a page that opens later is given, and what becomes of a page
// that stops reading.
#include <gtest/gtest.h>

#include <string>

#include "util/status_events.hpp"

namespace tamiro {
namespace {

// Looks for a fragment of the serialized event, so the tests need not spell out the whole text.
bool has(const std::string& event, const std::string& part) { return event.find(part) != std::string::npos; }

TEST(StatusEvents, ALatePageGetsTheStatesThenTheRecord) {
  StatusEvents events;
  events.record("question", {{"id", 1}, {"text", "привет"}});
  events.state("game", {{"connected", true}, {"player", "Steve"}});
  events.state("game", {{"connected", true}, {"player", "Steve"}});  // no change: no event
  events.state("game", {{"connected", false}, {"player", "Steve"}});
  events.record("told", {{"id", 1}, {"text", "<b>&"}});

  // The repeated state used up no number, so the last game state is 3 and "told" is 4. The queue
  // opens with the current state and then gives the record in order: 3, 1, 4. A page therefore
  // cannot expect rising numbers at the start.
  const auto page = events.watch();
  ASSERT_EQ(page->queued.size(), 3u);
  EXPECT_TRUE(has(page->queued[0], R"("kind":"game","seq":3)"));
  EXPECT_TRUE(has(page->queued[0], R"("connected":false)"));
  EXPECT_TRUE(has(page->queued[1], R"("kind":"question","seq":1)"));
  EXPECT_TRUE(has(page->queued[2], R"("text":"\u003cb\u003e\u0026")"));  // safe to put in a page

  events.record("error", {{"text", "Тамиро: нет"}});
  ASSERT_EQ(page->queued.size(), 4u);
  EXPECT_TRUE(has(page->queued[3], R"("kind":"error")"));
  events.unwatch(page);
  EXPECT_EQ(events.watchers(), 0u);
}

TEST(StatusEvents, TheRecordKeepsTheLatest) {
  StatusEvents events;
  for (std::size_t i = 0; i < StatusEvents::kKeptEvents + 5; ++i) events.record("heard", {{"n", std::uint64_t{i}}});
  const auto page = events.watch();
  ASSERT_EQ(page->queued.size(), StatusEvents::kKeptEvents);
  // Five events too many push out 0 to 4. The closing brace in the pattern keeps 5 from matching
  // 50.
  EXPECT_TRUE(has(page->queued.front(), R"("n":5})"));
}

TEST(StatusEvents, APageThatStopsReadingIsDropped) {
  StatusEvents events;
  const auto slow = events.watch();
  const auto reading = events.watch();
  // Runs kMaxQueued + 1 times, one event more than a page may leave unread. Clearing the other
  // queue on each turn plays a page that keeps up.
  for (std::size_t i = 0; i <= StatusEvents::kMaxQueued; ++i) {
    events.record("heard", {{"n", std::uint64_t{i}}});
    reading->queued.clear();
  }
  EXPECT_TRUE(slow->dropped);
  // Dropping a page also empties its queue, so unread events do not stay in memory.
  EXPECT_TRUE(slow->queued.empty());
  EXPECT_FALSE(reading->dropped);
}

}  // namespace
}  // namespace tamiro
