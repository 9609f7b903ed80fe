#include "services/model_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "services/event_stream.hpp"
#include "services/model_client.hpp"
#include "util/time_limit.hpp"
#include "util/wakeup.hpp"

namespace tamiro {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEventStreamType = "text/event-stream";

constexpr const char* kIdle = "model stream: nothing received for 30 s";
constexpr const char* kTooLong = "model stream: reply over 32 MiB";

bool isEventStream(std::string_view contentType) {
  if (contentType.size() < kEventStreamType.size()) return false;
  const auto head = contentType.substr(0, kEventStreamType.size());
  if (!std::equal(head.begin(), head.end(), kEventStreamType.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return false;
  const std::string_view rest = contentType.substr(kEventStreamType.size());
  return rest.empty() || rest.front() == ';' || rest.front() == ' ';
}

}  // namespace

// Shared by the stream and the coroutine that runs its transfer, which may end after the stream.
struct ModelStream::State {
  State(const asio::any_io_executor& ex, Limits l) : loop(ex), limits(l) {}

  // Body bytes as they arrive (inside libcurl's write callback); false stops the transfer.
  bool take(std::string_view contentType, std::string_view bytes) {
    lastByte = Clock::now();
    if (!decided) {
      decided = true;
      plain = !isEventStream(contentType);
    }
    if (plain) {
      // Read whole as a reply that is not streamed, cut without error as it would be.
      const std::size_t room = limits.maxBytes - whole.size();
      whole.append(bytes.substr(0, room));
      return bytes.size() <= room;
    }
    received += bytes.size();
    if (received > limits.maxBytes) return fail(Error(kTooLong));
    std::vector<std::string> out;
    const Status st = parser.feed(bytes, out);
    for (auto& e : out) events.push_back(std::move(e));
    if (!st) return fail(st.error());
    arrived.notify();
    return true;
  }

  bool fail(Error e) {
    if (!failure) failure = std::move(e);
    arrived.notify();
    return false;
  }

  asio::any_io_executor loop;
  const Limits limits;
  EventStreamParser parser;
  std::deque<std::string> events;
  std::string whole;
  bool decided = false, plain = false;
  bool wholeTaken = false;
  std::size_t received = 0;
  Clock::time_point lastByte = Clock::now();
  bool done = false;  // the transfer has ended
  std::optional<Error> failure;
  Wakeup arrived;
  asio::cancellation_signal stop;  // ends the transfer
};

Task<void> ModelStream::runTransfer(std::shared_ptr<State> s, const HttpClient& client, HttpRequest request) {
  const std::string url = request.url;
  auto reply = co_await client.send(std::move(request));
  s->done = true;
  if (!reply) s->fail(reply.error());
  else if (reply->status != kStatusOK) s->fail(statusError(url, reply->status));
  s->arrived.notify();
}

ModelStream::ModelStream(const HttpClient& client, const asio::any_io_executor& loop, std::string url,
                         const std::string& key, std::string body, Limits limits)
    : state_(std::make_shared<State>(loop, limits)) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  // Another status is the same error as for a whole reply; its body is never read.
  req.onlyStatus = kStatusOK;
  State* s = state_.get();  // the request lives inside the transfer, which the state outlives
  req.onBody = [s](long, std::string_view contentType, std::string_view bytes) { return s->take(contentType, bytes); };
  // The handler keeps the state, and so the signal it is bound to, until the coroutine is over.
  asio::co_spawn(loop, runTransfer(state_, client, std::move(req)),
                 asio::bind_cancellation_slot(state_->stop.slot(), [s = state_](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
}

ModelStream::~ModelStream() {
  if (!state_->done) state_->stop.emit(asio::cancellation_type::terminal);
}

Task<Result<StreamItem>> ModelStream::next() {
  const auto s = state_;
  for (;;) {
    if (!s->events.empty()) {
      StreamItem item{StreamItem::Kind::event, std::move(s->events.front())};
      s->events.pop_front();
      co_return item;
    }
    if (s->failure) co_return *s->failure;
    if (s->done) {
      if (!s->plain || s->wholeTaken) co_return StreamItem{};
      s->wholeTaken = true;
      co_return StreamItem{StreamItem::Kind::whole, std::move(s->whole)};
    }
    if (co_await cancelled()) co_return Error(kCanceled);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s->lastByte + s->limits.idle - Clock::now());
    std::optional<bool> woke;
    if (left.count() > 0) woke = co_await withinLimit(s->arrived.wait(), left);
    // Woken by a byte, the end, or nothing (a wait cut short): look again; only the time
    // since the last byte decides that the stream has gone quiet.
    if (!woke && Clock::now() - s->lastByte >= s->limits.idle) {
      s->fail(Error(kIdle));
      if (!s->done) s->stop.emit(asio::cancellation_type::terminal);
    }
  }
}

Task<void> ModelStream::settle(std::chrono::milliseconds grace) {
  const auto s = state_;
  const auto until = Clock::now() + grace;
  while (!s->done && !s->failure) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    if (co_await cancelled()) break;
    (void)co_await withinLimit(s->arrived.wait(), left);
  }
  s->events.clear();
}

}  // namespace tamiro
