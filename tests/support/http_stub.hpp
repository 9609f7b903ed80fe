// A stand-in HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for the model services and
// the update host. The test hands it a handler that turns each request into a response; the
// stub records every request it reads. A response can be delayed, can be a long body of a
// repeated pattern that is streamed rather than held in memory, can hang until the client
// gives up or the stub stops, or can drop the connection without an answer (a plain close or
// a reset). Connections stay open between requests as the client asks, unless a response
// closes its connection after it; the stub counts the connections it accepted. Writes go out at
// once (no Nagle delay), so the parts of a streamed body reach the client at their pace.
//
// Threads: the stub runs its own I/O thread; the handler is called on it, one request at a
// time. `requests()` and `url()` may be called from any thread. The destructor stops the I/O
// thread and joins it; it must not run on that thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tamiro::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;
  std::string target;
  Headers headers;  // in the order received, repeats kept
  std::string body;

  // Every value of a header (names compared without regard to letter case).
  std::vector<std::string> values(std::string_view name) const;
  // The first value, or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct StubResponse {
  enum class Action {
    kAnswer,  // send the response
    kHang,    // read nothing more and send nothing until the client or the stub goes away
    kClose,   // close the connection without an answer
    kReset,   // abort the connection (TCP reset) without an answer
  };
  Action action = Action::kAnswer;
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When not zero, the body is `body` repeated (and the last repetition cut) to this many
  // bytes, sent with that Content-Length in chunks as the client reads them.
  std::uint64_t repeatTo = 0;
  // When set with repeatTo, the stub does `breakAction` (kHang, kClose or kReset) after this
  // many body bytes instead of sending the rest.
  std::optional<std::uint64_t> breakAfter;
  Action breakAction = Action::kReset;
  std::chrono::milliseconds delay{0};  // before the answer (or the close)
  // When set, the answer waits (before its delay) until this returns true, asked on the stub's
  // thread every few milliseconds, which meanwhile serves other connections: to hold replies
  // until the requests the test expects have all arrived, in whatever order.
  std::function<bool()> holdUntil;

  // When not empty, the body goes out in these parts with chunked transfer encoding, each in
  // writes of its own after its pause, so that the client reads them apart, as from a server
  // that streams. `before`, when set, runs on the stub's thread before the part is written and
  // may block it (to wait for what the test must see first). After the last part the stub does
  // `partsEnd`: kAnswer ends the body properly, kHang sends nothing more, kClose or kReset drop
  // the connection in the middle of the body.
  struct Part {
    std::chrono::milliseconds pause{0};
    std::string bytes;
    std::function<void()> before;
  };
  std::vector<Part> parts;
  Action partsEnd = Action::kAnswer;

  // What becomes of the connection after a whole answer.
  enum class Afterwards {
    kAsAsked,        // kept open when the client asks for it
    kClose,          // "Connection: close" in the answer, then closed
    kCloseSilently,  // closed without a word, as a server does that drops idle connections
  };
  Afterwards afterwards = Afterwards::kAsAsked;

  static StubResponse text(unsigned status, std::string body,
                           std::string contentType = "text/plain");
};

class HttpStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  explicit HttpStub(Handler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::vector<StubRequest> requests() const;
  // Body bytes of long (repeatTo) responses that the network has taken so far, over all
  // connections: how much of such a body the client has actually read, give or take the
  // socket buffers.
  std::uint64_t streamedBytes() const { return streamed_.load(); }
  // Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }

 private:
  class Connection;
  void accept();
  StubResponse respond(const StubRequest& request);

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<StubRequest> requests_;
  std::atomic<std::uint64_t> streamed_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

}  // namespace tamiro::test
