// A stream layer under the WebSocket stream that marks every incoming text frame as binary.
//
// The game sends encrypted messages as text frames whose payload is raw cipher bytes, not
// UTF-8, and the WebSocket stream would refuse them. The program treats text and binary
// messages alike, so this layer rewrites the opcode of each data frame's first fragment from
// text (1) to binary (2) as the bytes arrive; payloads are untouched, so masking is unaffected.
// Everything else, writes included, passes straight through.
//
// Not thread-safe, no more than the stream it sits under: every call comes from the thread that
// runs the next layer's executor (in the service, its one event-loop thread). A read completes
// on the executor its handler is bound to, as the next layer's own reads would.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>

namespace tamiro {

// Follows the frame headers of one direction of a WebSocket byte stream.
class FrameScanner {
 public:
  // A client's stream begins with the server's HTTP response head; frames follow its blank line.
  void expectHttpHead() {
    state_ = State::httpHead;
    headMatched_ = 0;
  }

  // Inspects (and where needed rewrites) the next `n` bytes of the stream in place.
  template <class MutableBuffers>
  void feed(const MutableBuffers& buffers, std::size_t n) {
    for (auto b : boost::beast::buffers_range_ref(buffers)) {
      if (n == 0) return;
      const std::size_t len = b.size() < n ? b.size() : n;
      feed(static_cast<unsigned char*>(b.data()), len);
      n -= len;
    }
  }

  void feed(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
      switch (state_) {
        case State::httpHead: {
          static constexpr char kEnd[] = "\r\n\r\n";
          headMatched_ = p[i] == kEnd[headMatched_] ? headMatched_ + 1 : (p[i] == '\r' ? 1 : 0);
          if (headMatched_ == 4) state_ = State::first;
          ++i;
          break;
        }
        case State::first:
          if ((p[i] & 0x0F) == kOpText) p[i] = static_cast<unsigned char>((p[i] & 0xF0) | kOpBinary);
          state_ = State::second;
          ++i;
          break;
        case State::second:
          masked_ = (p[i] & 0x80) != 0;
          remaining_ = p[i] & 0x7F;
          extended_ = remaining_ == 126 ? 2 : remaining_ == 127 ? 8 : 0;
          if (extended_ > 0) remaining_ = 0;
          ++i;
          afterLength();
          break;
        case State::length:
          remaining_ = remaining_ << 8 | p[i];
          ++i;
          if (--extended_ == 0) afterLength();
          break;
        case State::mask:
          ++i;
          if (--maskLeft_ == 0) afterMask();
          break;
        case State::payload: {
          const std::uint64_t take = remaining_ < n - i ? remaining_ : n - i;
          i += static_cast<std::size_t>(take);
          remaining_ -= take;
          if (remaining_ == 0) state_ = State::first;
          break;
        }
      }
    }
  }

 private:
  static constexpr unsigned char kOpText = 1, kOpBinary = 2;
  static constexpr int kMaskBytes = 4;
  enum class State { httpHead, first, second, length, mask, payload };

  void afterLength() {
    if (extended_ > 0) {
      state_ = State::length;
    } else if (masked_) {
      maskLeft_ = kMaskBytes;
      state_ = State::mask;
    } else {
      afterMask();
    }
  }
  void afterMask() { state_ = remaining_ > 0 ? State::payload : State::first; }

  State state_ = State::first;
  bool masked_ = false;
  int extended_ = 0;
  int maskLeft_ = 0;
  int headMatched_ = 0;
  std::uint64_t remaining_ = 0;
};

template <class NextLayer>
class TextAsBinary {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  // Arguments construct the next layer (a moved stream, or an executor for a new one).
  template <class... Args>
  explicit TextAsBinary(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // For a client: the first bytes read are the HTTP response to the upgrade.
  void expectHttpHead() { scanner_.expectHttpHead(); }

  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          next_.async_read_some(
              bufs, boost::asio::bind_executor(
                        ex, [this, bufs, h = std::move(handler)](boost::beast::error_code ec,
                                                                 std::size_t n) mutable {
                          scanner_.feed(bufs, n);
                          std::move(h)(ec, n);
                        }));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    const std::size_t n = next_.read_some(buffers, ec);
    scanner_.feed(buffers, n);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    const std::size_t n = next_.read_some(buffers);
    scanner_.feed(buffers, n);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.write_some(buffers);
  }

 private:
  NextLayer next_;
  FrameScanner scanner_;
};

// Closing the connection is the next layer's business.
template <class NextLayer>
void teardown(boost::beast::role_type role, TextAsBinary<NextLayer>& s,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, TextAsBinary<NextLayer>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace tamiro
