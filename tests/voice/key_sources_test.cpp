// The push-to-talk key's two sources. An input device is a stream of input records, so a pipe
// fed records stands in for one; the X server is a private Xvfb that xdotool presses keys and
// buttons on, as a keyboard and a mouse would.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <fstream>
#include <thread>

#include "support/service.hpp"
#include "support/xvfb.hpp"
#include "util/task_group.hpp"
#include "voice/evdev_keys.hpp"
#include "voice/ptt_keys.hpp"
#include "voice/x11_keys.hpp"

namespace tamiro::test {
namespace {

using namespace std::chrono_literals;

constexpr int kF8Code = 119;
constexpr int kXButton1Code = 5;

std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  input_event ev{};
  ev.type = type;
  ev.code = code;
  ev.value = value;
  return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}
std::string keyRecord(std::uint16_t code, std::int32_t value) {
  return record(EV_KEY, code, value) + record(EV_SYN, SYN_REPORT, 0);
}

// The edges a source hands on, up to its end (its error's text last).
std::vector<std::string> edgesUntilEnd(boost::asio::io_context& loop, KeySource& keys) {
  std::vector<std::string> out;
  for (;;) {
    const Result<KeyEdge> e = runToEnd(loop, keys.next());
    if (!e) {
      out.push_back(e.error().text);
      return out;
    }
    out.push_back(*e == KeyEdge::press ? "press" : "release");
  }
}

// Records through a pipe, written in one go or cut anywhere: only the key's own presses and
// releases come out, in order; auto-repeat, other keys and other kinds of record do not.
TEST(EvdevKeys, RecordsFromAPipeGiveTheKeysEdges) {
  const std::string stream = record(EV_MSC, MSC_SCAN, 0x42) + keyRecord(KEY_F9, 1) + keyRecord(KEY_F8, 1) +
                             keyRecord(KEY_F8, 2) + keyRecord(KEY_F8, 2) + keyRecord(KEY_F9, 0) +
                             record(EV_REL, REL_X, 5) + keyRecord(KEY_F8, 0) + keyRecord(KEY_F8, 1) +
                             keyRecord(KEY_F8, 0);
  const std::vector<std::string> expected = {"press", "release", "press", "release", "end of input"};
  for (const std::size_t cut : {stream.size(), sizeof(input_event) / 2, 3 * sizeof(input_event) + 5}) {
    SCOPED_TRACE(cut);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    boost::asio::io_context loop;
    auto keys = evdevKeysOn(loop.get_executor(), {{fds[0], "a pipe"}}, *pttKeyFor(kF8Code));
    // The rest follows once the source has had the first part.
    std::jthread writer([&] {
      ASSERT_EQ(::write(fds[1], stream.data(), cut), static_cast<ssize_t>(cut));
      std::this_thread::sleep_for(20ms);
      const std::size_t rest = stream.size() - cut;
      ASSERT_EQ(::write(fds[1], stream.data() + cut, rest), static_cast<ssize_t>(rest));
      ::close(fds[1]);
    });
    EXPECT_EQ(edgesUntilEnd(loop, *keys), expected);
  }
}

// A mouse's side button on a device is a key record like any other.
TEST(EvdevKeys, MouseSideButtonIsAKey) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  boost::asio::io_context loop;
  auto keys = evdevKeysOn(loop.get_executor(), {{fds[0], "a mouse"}}, *pttKeyFor(kXButton1Code));
  const std::string stream = keyRecord(BTN_LEFT, 1) + keyRecord(BTN_SIDE, 1) + keyRecord(BTN_LEFT, 0) +
                             keyRecord(BTN_SIDE, 0);
  ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ::close(fds[1]);
  EXPECT_EQ(edgesUntilEnd(loop, *keys), (std::vector<std::string>{"press", "release", "end of input"}));
}

// Two devices with the key (a laptop's keyboard and a plugged-in one): a press on either
// counts, a device that goes away leaves the other, and the source ends with the last.
TEST(EvdevKeys, EveryDeviceWithTheKeyCounts) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  boost::asio::io_context loop;
  auto keys = evdevKeysOn(loop.get_executor(), {{a[0], "built-in"}, {b[0], "plugged in"}}, *pttKeyFor(kF8Code));
  EXPECT_EQ(keys->where(), "built-in, plugged in");
  const auto send = [](int fd, const std::string& records) {
    ASSERT_EQ(::write(fd, records.data(), records.size()), static_cast<ssize_t>(records.size()));
  };
  for (const int fd : {b[1], a[1]}) {
    send(fd, keyRecord(KEY_F8, 1));
    const Result<KeyEdge> press = runToEnd(loop, keys->next());
    ASSERT_TRUE(press) << press.error().text;
    EXPECT_EQ(*press, KeyEdge::press);
    send(fd, keyRecord(KEY_F8, 0));
    const Result<KeyEdge> release = runToEnd(loop, keys->next());
    ASSERT_TRUE(release) << release.error().text;
    EXPECT_EQ(*release, KeyEdge::release);
  }
  ::close(b[1]);
  send(a[1], keyRecord(KEY_F8, 1));
  ::close(a[1]);
  EXPECT_EQ(edgesUntilEnd(loop, *keys), (std::vector<std::string>{"press", "end of input"}));
}

// A wait given up (as a hold ended by its window gives up waiting for the release) loses
// nothing: the edge that comes afterwards is the next one, with one device or several.
TEST(EvdevKeys, AWaitGivenUpLosesNothing) {
  for (const std::size_t devices : {1u, 2u}) {
    SCOPED_TRACE(devices);
    std::vector<InputDevice> open;
    std::vector<int> ends;
    for (std::size_t i = 0; i < devices; ++i) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      open.push_back({fds[0], "device " + std::to_string(i)});
      ends.push_back(fds[1]);
    }
    boost::asio::io_context loop;
    auto keys = evdevKeysOn(loop.get_executor(), open, *pttKeyFor(kF8Code));
    const Result<KeyEdge> givenUp = runToEnd(loop, [&]() -> Task<Result<KeyEdge>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto raced = co_await (keys->next() || []() -> Task<void> { co_return; }());
      if (raced.index() == 0) co_return std::get<0>(raced);
      co_return Error::cancelled();
    }());
    ASSERT_FALSE(givenUp);
    const std::string press = keyRecord(KEY_F8, 1);
    ASSERT_EQ(::write(ends.back(), press.data(), press.size()), static_cast<ssize_t>(press.size()));
    for (const int fd : ends) ::close(fd);
    EXPECT_EQ(edgesUntilEnd(loop, *keys), (std::vector<std::string>{"press", "end of input"}));
  }
}

// Without a device that has the key, the error says why: nothing there, or nothing with it.
TEST(EvdevKeys, NoDeviceWithTheKeySaysWhy) {
  boost::asio::io_context loop;
  TempDir empty;
  auto none = openEvdevKeys(loop.get_executor(), *pttKeyFor(kF8Code), empty.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no input devices under " + empty.path());

  // Readable, but no input device: its capabilities cannot be asked.
  TempDir notDevices;
  std::ofstream(notDevices.file("event0")) << "not a device";
  std::ofstream(notDevices.file("mouse0")) << "not an event device";
  auto without = openEvdevKeys(loop.get_executor(), *pttKeyFor(kF8Code), notDevices.path());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text, "no input device under " + notDevices.path() + " that this user may read has F8");
}

std::unique_ptr<XServer> needXServer() {
  auto x = XServer::start();
  if (!x) {
    ADD_FAILURE() << "Xvfb is needed: " << x.error().text;
    return nullptr;
  }
  return std::move(*x);
}

// Presses and releases made through XTEST reach the watcher as raw events of the root window,
// for a key and for a mouse's side button; other keys and buttons do not; the server going
// away ends the source.
TEST(X11Keys, PressesOnTheServerGiveTheKeysEdges) {
  auto x = needXServer();
  ASSERT_TRUE(x);
  boost::asio::io_context loop;
  auto key = openX11Keys(loop.get_executor(), *pttKeyFor(kF8Code), x->display());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ((*key)->where(), "X11 display " + x->display());
  auto button = openX11Keys(loop.get_executor(), *pttKeyFor(kXButton1Code), x->display());
  ASSERT_TRUE(button) << button.error().text;

  ASSERT_TRUE(x->keyDown("F9"));
  ASSERT_TRUE(x->keyDown("F8"));
  ASSERT_TRUE(x->buttonDown(1));
  ASSERT_TRUE(x->buttonDown(8));
  ASSERT_TRUE(x->keyUp("F9"));
  ASSERT_TRUE(x->keyUp("F8"));
  ASSERT_TRUE(x->buttonUp(8));
  ASSERT_TRUE(x->buttonUp(1));
  for (KeySource* keys : {key->get(), button->get()}) {
    SCOPED_TRACE(keys == key->get() ? "key" : "button");
    const Result<KeyEdge> press = runToEnd(loop, keys->next());
    ASSERT_TRUE(press) << press.error().text;
    EXPECT_EQ(*press, KeyEdge::press);
    const Result<KeyEdge> release = runToEnd(loop, keys->next());
    ASSERT_TRUE(release) << release.error().text;
    EXPECT_EQ(*release, KeyEdge::release);
  }
  x->kill();
  EXPECT_EQ(edgesUntilEnd(loop, **key), std::vector<std::string>{"connection to the X server lost"});
  EXPECT_EQ(edgesUntilEnd(loop, **button), std::vector<std::string>{"connection to the X server lost"});
}

TEST(X11Keys, DisplayThatCannotBeOpenedSaysSo) {
  boost::asio::io_context loop;
  auto key = openX11Keys(loop.get_executor(), *pttKeyFor(kF8Code), ":65000");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text, "cannot open X11 display :65000");
}

}  // namespace
}  // namespace tamiro::test
