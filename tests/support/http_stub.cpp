#include "support/http_stub.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace tamiro::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Request bodies the stub accepts (speech uploads are the largest).
constexpr std::uint64_t kMaxRequestBody = 64ull * 1024 * 1024;
// A streamed body goes out in writes of about this size.
constexpr std::size_t kStreamChunk = 64 * 1024;
constexpr std::string_view kDefaultPattern = "0123456789abcdef";
constexpr unsigned kHttpVersion = 11;
// How often a held answer asks whether it may go.
constexpr std::chrono::milliseconds kHoldPoll{5};

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Statuses that never carry a body on the wire.
bool bodyless(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

}  // namespace

std::vector<std::string> StubRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) out.push_back(v);
  return out;
}

std::optional<std::string> StubRequest::header(std::string_view name) const {
  auto all = values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

StubResponse StubResponse::text(unsigned status, std::string body, std::string contentType) {
  StubResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

// One accepted connection: read a request, ask the stub for the response, carry it out, and
// read the next one while the client keeps the connection open. It keeps itself alive through
// the handler of its pending operation.
class HttpStub::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpStub& stub, tcp::socket socket)
      : stub_(stub), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() { doRead(); }

 private:
  void doRead() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec) return;  // the client left, or sent something that is not HTTP
    const auto& req = parser_->get();
    StubRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
    r.body = req.body();
    keepAlive_ = req.keep_alive();
    response_ = stub_.respond(r);
    hold();
  }

  void hold() {
    if (response_.holdUntil && !response_.holdUntil()) {
      timer_.expires_after(kHoldPoll);
      timer_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->hold();
      });
      return;
    }
    if (response_.delay.count() > 0) {
      timer_.expires_after(response_.delay);
      timer_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->act();
      });
      return;
    }
    act();
  }

  void act() {
    if (response_.afterwards == StubResponse::Afterwards::kClose) keepAlive_ = false;
    if (response_.action != StubResponse::Action::kAnswer) return leave(response_.action);
    if (response_.repeatTo > 0) return writeHeader();
    if (!response_.parts.empty()) return writeChunkedHeader();
    answer_ = {};
    answer_.version(kHttpVersion);
    answer_.result(response_.status);
    for (const auto& [n, v] : response_.headers) answer_.insert(n, v);
    if (!bodyless(response_.status)) answer_.body() = response_.body;
    answer_.keep_alive(keepAlive_);
    answer_.prepare_payload();
    http::async_write(socket_, answer_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->answered(ec);
    });
  }

  void answered(error_code ec) {
    if (ec) return;
    if (keepAlive_ && response_.afterwards != StubResponse::Afterwards::kCloseSilently) return doRead();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Ends the exchange without (the rest of) an answer: hangs, closes or resets.
  void leave(StubResponse::Action how) {
    if (how == StubResponse::Action::kHang) return hang();
    if (how == StubResponse::Action::kClose) return close();
    reset();
  }

  // Reads and ignores whatever comes until the client closes or the stub stops.
  void hang() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (!ec) self->hang();
                            });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void reset() {
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);  // close sends RST
    socket_.close(ignored);
  }

  void writeHeader() {
    head_ = {};
    head_.version(kHttpVersion);
    head_.result(response_.status);
    for (const auto& [n, v] : response_.headers) head_.insert(n, v);
    head_.content_length(response_.repeatTo);
    head_.keep_alive(keepAlive_);
    // A chunk is whole repetitions of the pattern, so consecutive chunks continue it.
    const std::string_view pattern = response_.body.empty() ? kDefaultPattern : response_.body;
    chunk_.clear();
    while (chunk_.size() < kStreamChunk) chunk_ += pattern;
    sent_ = 0;
    serializer_.emplace(head_);
    http::async_write_header(socket_, *serializer_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (!ec) self->writeChunk();
                             });
  }

  void writeChunk() {
    std::uint64_t end = response_.repeatTo;
    if (response_.breakAfter) end = std::min(end, *response_.breakAfter);
    if (sent_ == end) {
      if (sent_ == response_.repeatTo) return answered({});
      return leave(response_.breakAction);
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), end - sent_));
    asio::async_write(socket_, asio::buffer(chunk_.data(), n),
                      [self = shared_from_this()](error_code ec, std::size_t written) {
                        if (ec) return;  // the client stopped reading
                        self->sent_ += written;
                        self->stub_.streamed_ += written;
                        self->writeChunk();
                      });
  }

  void writeChunkedHeader() {
    head_ = {};
    head_.version(kHttpVersion);
    head_.result(response_.status);
    for (const auto& [n, v] : response_.headers) head_.insert(n, v);
    head_.chunked(true);
    head_.keep_alive(keepAlive_);
    part_ = 0;
    serializer_.emplace(head_);
    http::async_write_header(socket_, *serializer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->nextPart();
    });
  }

  void nextPart() {
    if (part_ == response_.parts.size()) {
      if (response_.partsEnd != StubResponse::Action::kAnswer) return leave(response_.partsEnd);
      return asio::async_write(socket_, http::make_chunk_last(), [self = shared_from_this()](error_code ec, std::size_t) {
        self->answered(ec);
      });
    }
    timer_.expires_after(response_.parts[part_].pause);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      auto& part = self->response_.parts[self->part_++];
      if (part.before) part.before();
      // An empty chunk would end the body: a part without bytes is only a pause.
      if (part.bytes.empty()) return self->nextPart();
      asio::async_write(self->socket_, http::make_chunk(asio::buffer(part.bytes)),
                        [self](error_code e, std::size_t) {
                          if (!e) self->nextPart();
                        });
    });
  }

  HttpStub& stub_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  StubResponse response_;
  bool keepAlive_ = false;
  http::response<http::string_body> answer_;
  http::response<http::empty_body> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::string chunk_;
  std::uint64_t sent_ = 0;
  std::size_t part_ = 0;
  std::array<char, 4096> scratch_{};
};

HttpStub::HttpStub(Handler handler)
    : handler_(std::move(handler)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

HttpStub::~HttpStub() {
  io_.stop();
  thread_.join();
}

std::string HttpStub::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpStub::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    ++connections_;
    // A streamed body's small parts go out as they are written, as from a server that streams,
    // not held back until the client acknowledges the part before.
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

// A request counts as seen only once its response is chosen: a test that waits for the n-th
// request and then scripts another response must not change what that request gets.
StubResponse HttpStub::respond(const StubRequest& request) {
  StubResponse response = handler_(request);
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  return response;
}

}  // namespace tamiro::test
