#include "voice/evdev_keys.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// One device's descriptor and the records read from it that are not yet used.
struct InputStream {
  InputStream(const asio::any_io_executor& ex, const InputDevice& d) : fd(ex, d.fd), where(d.where) {}
  asio::posix::stream_descriptor fd;
  std::string where;
  std::array<char, kRecordsPerRead * sizeof(input_event)> buffer{};
  std::size_t held = 0;
};

class EvdevKeys final : public KeySource {
 public:
  EvdevKeys(const asio::any_io_executor& ex, const std::vector<InputDevice>& devices, const PttKey& key) : key_(key) {
    for (const InputDevice& d : devices) {
      streams_.push_back(std::make_unique<InputStream>(ex, d));
      // Read only once readable, and never waited on: a pipe comes blocking.
      boost::system::error_code ignored;
      streams_.back()->fd.non_blocking(true, ignored);
      where_ += (where_.empty() ? "" : ", ") + d.where;
    }
  }

  Task<Result<KeyEdge>> next() override {
    using namespace asio::experimental;
    for (;;) {
      for (auto& s : streams_)
        if (auto edge = takeEdge(*s)) co_return *edge;
      if (streams_.empty()) co_return ended_;
      if (co_await cancelled()) co_return Error::cancelled();
      // Whichever device has input first; the others' waits are cancelled.
      std::vector<decltype(streams_[0]->fd.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred))> waits;
      for (auto& s : streams_) waits.push_back(s->fd.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred));
      const auto [order, errors] =
          co_await make_parallel_group(std::move(waits)).async_wait(wait_for_one(), asio::use_awaitable);
      const std::size_t first = order.front();
      if (errors[first] == asio::error::operation_aborted) co_return Error::cancelled();
      readFrom(first, errors[first]);
    }
  }

  const std::string& where() const override { return where_; }

 private:
  // What the device `i` has; a device at its end or failing is dropped, and the source ends
  // with the last of them.
  void readFrom(std::size_t i, boost::system::error_code ec) {
    InputStream& s = *streams_[i];
    if (!ec) {
      const ssize_t n = ::read(s.fd.native_handle(), s.buffer.data() + s.held, s.buffer.size() - s.held);
      if (n > 0) {
        s.held += static_cast<std::size_t>(n);
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      ec = n == 0 ? boost::system::error_code(asio::error::eof) : boost::system::error_code(errno, boost::system::system_category());
    }
    ended_ = ec == asio::error::eof ? Error(ErrorKind::closed, kDeviceGone) : Error(ErrorKind::transport, ec.message());
    streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // The first edge of the key among the whole records read so far from `s`; the records before
  // it and it are used up, a partial record stays for the next read.
  std::optional<KeyEdge> takeEdge(InputStream& s) const {
    std::size_t at = 0;
    std::optional<KeyEdge> edge;
    while (!edge && s.held - at >= sizeof(input_event)) {
      input_event ev;
      std::memcpy(&ev, s.buffer.data() + at, sizeof ev);
      at += sizeof ev;
      if (ev.type != EV_KEY || !isOurs(ev.code)) continue;
      if (ev.value == kKeyPressed) edge = KeyEdge::press;
      if (ev.value == kKeyReleased) edge = KeyEdge::release;
    }
    std::memmove(s.buffer.data(), s.buffer.data() + at, s.held - at);
    s.held -= at;
    return edge;
  }

  bool isOurs(std::uint16_t code) const {
    return std::any_of(key_.inputCodes.begin(), key_.inputCodes.end(), [code](auto c) { return c != 0 && c == code; });
  }

  const PttKey& key_;
  std::vector<std::unique_ptr<InputStream>> streams_;
  std::string where_;
  Error ended_{ErrorKind::closed, kDeviceGone};  // why the last device went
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
  std::vector<InputDevice> withKey;
  for (const auto& [n, path] : devices) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      unreadable += errno == EACCES || errno == EPERM;
      continue;
    }
    if (auto name = deviceWithKey(fd, key)) withKey.push_back({fd, path + " (" + *name + ")"});
    else ::close(fd);
  }
  if (!withKey.empty()) return evdevKeysOn(ex, withKey, key);
  std::string why = "no input device under " + dir + " that this user may read has " + std::string(key.name);
  if (unreadable > 0)
    why += " (" + std::to_string(unreadable) + " of " + std::to_string(devices.size()) +
           " may not be read: add the user to the input group and log in again)";
  return Error(why);
}

std::unique_ptr<KeySource> evdevKeysOn(const asio::any_io_executor& ex, const std::vector<InputDevice>& devices,
                                       const PttKey& key) {
  return std::make_unique<EvdevKeys>(ex, devices, key);
}

}  // namespace tamiro
