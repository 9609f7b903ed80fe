#include "voice/x11_keys.hpp"

#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

// Last: Xlib defines macros (Status, None, Bool) that would rename the program's own names.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XInput2.h>

namespace tamiro {
namespace {

namespace asio = boost::asio;

constexpr const char* kXInputName = "XInputExtension";
constexpr int kXIMajor = 2;
constexpr int kXIMinor = 2;
constexpr const char* kConnectionLost = "connection to the X server lost";

// Xlib's process-wide handlers would print and, for I/O errors, end the process; a broken
// connection ends only its source (see the exit handler below), and a failed request shows in
// what the source then sees.
int quietError(Display*, XErrorEvent*) { return 0; }
int quietIOError(Display*) { return 0; }

class X11Keys final : public KeySource {
 public:
  X11Keys(const asio::any_io_executor& ex, Display* display, std::vector<int> keycodes, int button, int xiOpcode,
          std::string where)
      : display_(display),
        connection_(ex, ConnectionNumber(display)),
        keycodes_(std::move(keycodes)),
        button_(button),
        xiOpcode_(xiOpcode),
        where_(std::move(where)) {
    XSetIOErrorExitHandler(display_, &X11Keys::lost, this);
  }
  ~X11Keys() override {
    (void)connection_.release();  // Xlib's descriptor: it closes it itself
    // A lost connection is closed without a word to the server: told that the connection
    // failed, Xlib frees what it holds and sends nothing (its own way there unlocks twice).
    if (lost_) display_->flags = display_->flags | XlibDisplayIOError;  // volatile: no compound assignment
    XCloseDisplay(display_);
  }
  X11Keys(const X11Keys&) = delete;
  X11Keys& operator=(const X11Keys&) = delete;

  Task<Result<KeyEdge>> next() override {
    for (;;) {
      drain();
      if (!edges_.empty()) {
        const KeyEdge e = edges_.front();
        edges_.pop_front();
        co_return e;
      }
      if (lost_) co_return Error(ErrorKind::closed, kConnectionLost);
      if (co_await cancelled()) co_return Error::cancelled();
      const auto [ec] = co_await connection_.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple);
      if (ec == asio::error::operation_aborted) co_return Error::cancelled();
      if (ec) co_return Error(ErrorKind::transport, ec.message());
    }
  }

  const std::string& where() const override { return where_; }

 private:
  static void lost(Display*, void* self) { static_cast<X11Keys*>(self)->lost_ = true; }

  // Everything Xlib has read or can read without waiting, as edges of the key. Xlib reads only
  // when the connection has bytes: the end of the connection is seen here, since Xlib's own
  // handling of it unlocks the display twice.
  void drain() {
    while (!lost_) {
      while (XEventsQueued(display_, QueuedAlready) > 0) take();
      if (!hasInput()) return;
      (void)XEventsQueued(display_, QueuedAfterReading);
    }
  }

  // Whether bytes wait on the connection; at its end or on an error the connection is lost.
  bool hasInput() {
    char byte = 0;
    const ssize_t n = ::recv(connection_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    lost_ = true;
    return false;
  }

  void take() {
    XEvent ev;
    XNextEvent(display_, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode_) return;
    if (!XGetEventData(display_, cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    const bool isKey = cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease;
    const bool ours = isKey ? std::find(keycodes_.begin(), keycodes_.end(), raw->detail) != keycodes_.end()
                            : button_ != 0 && raw->detail == button_;
    if (ours) {
      const bool press = cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawButtonPress;
      edges_.push_back(press ? KeyEdge::press : KeyEdge::release);
    }
    XFreeEventData(display_, cookie);
  }

  Display* const display_;
  asio::posix::stream_descriptor connection_;
  const std::vector<int> keycodes_;
  const int button_;
  const int xiOpcode_;
  const std::string where_;
  std::deque<KeyEdge> edges_;  // read from the connection, not yet handed on
  bool lost_ = false;
};

}  // namespace

Result<std::unique_ptr<KeySource>> openX11Keys(const asio::any_io_executor& ex, const PttKey& key,
                                               const std::string& display) {
  XSetErrorHandler(&quietError);
  XSetIOErrorHandler(&quietIOError);
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return Error("cannot open X11 display " + display);
  // Closes the display on every way out but success.
  std::unique_ptr<Display, int (*)(Display*)> owned(dpy, &XCloseDisplay);

  int opcode = 0, firstEvent = 0, firstError = 0;
  int major = kXIMajor, minor = kXIMinor;
  if (!XQueryExtension(dpy, kXInputName, &opcode, &firstEvent, &firstError) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < kXIMajor)
    return Error("X11 display " + display + " has no XInput 2");

  std::vector<int> keycodes;
  for (auto keysym : key.keysyms)
    if (keysym != 0)
      if (const KeyCode code = XKeysymToKeycode(dpy, keysym); code != 0) keycodes.push_back(code);
  if (keycodes.empty() && key.button == 0)
    return Error(std::string(key.name) + " has no key on X11 display " + display);

  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  if (key.button != 0) {
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
  } else {
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
  }
  XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &events, 1);
  // Once this returns the server sends the events: a press from now on is seen.
  XSync(dpy, False);

  return std::unique_ptr<KeySource>(std::make_unique<X11Keys>(ex, owned.release(), std::move(keycodes), key.button,
                                                               opcode, "X11 display " + display));
}

std::string keysymName(std::uint32_t keysym) {
  const char* name = XKeysymToString(keysym);
  return name != nullptr ? name : "";
}

}  // namespace tamiro
