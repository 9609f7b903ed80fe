#include "voice/evdev_keys.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <libevdev/libevdev.h>

namespace tamiro {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEventPrefix = "event";
constexpr int kKeyPressed = 1;   // an input record's value: 0 released, 1 pressed, 2 repeated
constexpr int kKeyReleased = 0;
constexpr std::size_t kRecordsPerRead = 64;
constexpr const char* kDeviceGone = "end of input";

class EvdevKeys final : public KeySource {
 public:
  EvdevKeys(const asio::any_io_executor& ex, int fd, const PttKey& key, std::string where)
      : device_(ex, fd), key_(key), where_(std::move(where)) {}

  Task<Result<KeyEdge>> next() override {
    for (;;) {
      if (auto edge = takeEdge()) co_return *edge;
      if (co_await cancelled()) co_return Error::cancelled();
      const auto [ec, n] = co_await device_.async_read_some(
          asio::buffer(buffer_.data() + held_, buffer_.size() - held_), kAsTuple);
      if (ec == asio::error::operation_aborted) co_return Error::cancelled();
      if (ec == asio::error::eof) co_return Error(ErrorKind::closed, kDeviceGone);
      if (ec) co_return Error(ErrorKind::transport, ec.message());
      held_ += n;
    }
  }

  const std::string& where() const override { return where_; }

 private:
  // The first edge of the key among the whole records read so far; the records before it and
  // it are used up, a partial record stays for the next read.
  std::optional<KeyEdge> takeEdge() {
    std::size_t at = 0;
    std::optional<KeyEdge> edge;
    while (!edge && held_ - at >= sizeof(input_event)) {
      input_event ev;
      std::memcpy(&ev, buffer_.data() + at, sizeof ev);
      at += sizeof ev;
      if (ev.type != EV_KEY || !isOurs(ev.code)) continue;
      if (ev.value == kKeyPressed) edge = KeyEdge::press;
      if (ev.value == kKeyReleased) edge = KeyEdge::release;
    }
    std::memmove(buffer_.data(), buffer_.data() + at, held_ - at);
    held_ -= at;
    return edge;
  }

  bool isOurs(std::uint16_t code) const {
    return std::any_of(key_.inputCodes.begin(), key_.inputCodes.end(), [code](auto c) { return c != 0 && c == code; });
  }

  asio::posix::stream_descriptor device_;
  const PttKey& key_;
  const std::string where_;
  std::array<char, kRecordsPerRead * sizeof(input_event)> buffer_{};
  std::size_t held_ = 0;
};

// The device's number, for the order event2 < event10; none for other names.
std::optional<int> eventNumber(const std::string& name) {
  if (!name.starts_with(kEventPrefix)) return std::nullopt;
  int n = 0;
  const char* first = name.data() + kEventPrefix.size();
  const char* last = name.data() + name.size();
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return n;
}

// Whether the device open on `fd` has one of the key's codes, and its name.
std::optional<std::string> deviceWithKey(int fd, const PttKey& key) {
  libevdev* dev = nullptr;
  if (libevdev_new_from_fd(fd, &dev) < 0) return std::nullopt;
  std::optional<std::string> name;
  for (auto code : key.inputCodes)
    if (code != 0 && libevdev_has_event_code(dev, EV_KEY, code) == 1) {
      const char* n = libevdev_get_name(dev);
      name = n != nullptr ? n : "";
    }
  libevdev_free(dev);
  return name;
}

}  // namespace

Result<std::unique_ptr<KeySource>> openEvdevKeys(const asio::any_io_executor& ex, const PttKey& key,
                                                 const std::string& dir) {
  std::vector<std::pair<int, std::string>> devices;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (auto n = eventNumber(name)) devices.emplace_back(*n, entry.path().string());
  }
  if (devices.empty()) return Error("no input devices under " + dir);
  std::sort(devices.begin(), devices.end());

  int unreadable = 0;
  for (const auto& [n, path] : devices) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      unreadable += errno == EACCES || errno == EPERM;
      continue;
    }
    if (auto name = deviceWithKey(fd, key)) return evdevKeysOn(ex, fd, key, path + " (" + *name + ")");
    ::close(fd);
  }
  std::string why = "no input device under " + dir + " that this user may read has " + std::string(key.name);
  if (unreadable > 0)
    why += " (" + std::to_string(unreadable) + " of " + std::to_string(devices.size()) +
           " may not be read: add the user to the input group and log in again)";
  return Error(why);
}

std::unique_ptr<KeySource> evdevKeysOn(const asio::any_io_executor& ex, int fd, const PttKey& key, std::string where) {
  return std::make_unique<EvdevKeys>(ex, fd, key, std::move(where));
}

}  // namespace tamiro
