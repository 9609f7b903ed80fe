#include "services/model_stream.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "services/event_stream.hpp"
#include "services/model_client.hpp"
#include "util/time_limit.hpp"
#include "util/task_group.hpp"

namespace tamiro {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEventStreamType = "text/event-stream";

constexpr const char* kTooLong = "model stream: reply over 32 MiB";

// "model stream: nothing received for 30 s", in whole seconds where the limit has them.
std::string idleError(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  return "model stream: nothing received for " + seconds + " s";
}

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
  State(const asio::any_io_executor& ex, Limits l) : limits(l), arrived(ex, 1), tasks(ex) {}

  // Body bytes as they arrive (inside libcurl's write callback); false stops the transfer.
  bool take(std::string_view contentType, std::string_view bytes) {
    heard();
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
    if (received > limits.maxBytes) return fail(Error(ErrorKind::protocol, kTooLong));
    std::vector<std::string> out;
    const Status st = parser.feed(bytes, out);
    for (auto& e : out) events.push_back(std::move(e));
    if (!st) return fail(Error(ErrorKind::protocol, st.error().text));
    return true;
  }

  bool fail(Error e) {
    if (!failure) failure = std::move(e);
    heard();
    return false;
  }

  // Something arrived, or the transfer ended: a reader waiting for it goes on. One notice
  // waiting is as good as many.
  void heard() { (void)arrived.try_send(boost::system::error_code()); }

  const Limits limits;
  EventStreamParser parser;
  std::deque<std::string> events;
  std::string whole;
  bool decided = false, plain = false;
  bool wholeTaken = false;
  std::size_t received = 0;
  bool done = false;  // the transfer has ended
  std::optional<Error> failure;
  asio::experimental::channel<void(boost::system::error_code)> arrived;
  TaskGroup tasks;  // the transfer
};

Task<void> ModelStream::runTransfer(std::shared_ptr<State> s, const HttpClient& client, HttpRequest request) {
  const std::string url = request.url;
  auto reply = co_await client.send(std::move(request));
  s->done = true;
  if (!reply) s->fail(reply.error());
  else if (reply->status != kStatusOK) s->fail(statusError(url, reply->status));
  s->heard();
}

ModelStream::ModelStream(const HttpClient& client, const asio::any_io_executor& loop, std::string url,
                         const std::string& key, std::string body, Limits limits)
    : state_(std::make_shared<State>(loop, limits)) {
  HttpRequest req = modelRequest(std::move(url), key, std::string(kJsonContentType), std::move(body));
  // Another status is the same error as for a whole reply; its body is never read.
  req.onlyStatus = kStatusOK;
  State* s = state_.get();  // the request lives inside the transfer, which the state outlives
  req.onBody = [s](long, std::string_view contentType, std::string_view bytes) { return s->take(contentType, bytes); };
  state_->tasks.start(runTransfer(state_, client, std::move(req)));
}

ModelStream::~ModelStream() { state_->tasks.cancel(); }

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
    if (!s->limits.idle) {
      (void)co_await s->arrived.async_receive(kAsTuple);
      if (co_await cancelled()) co_return Error::cancelled();
      continue;
    }
    const auto heard = co_await withinLimit(s->arrived.async_receive(kAsTuple), *s->limits.idle);
    if (co_await cancelled()) co_return Error::cancelled();
    if (!heard) {
      s->fail(Error(ErrorKind::timeLimit, idleError(*s->limits.idle)));
      s->tasks.cancel();
    }
  }
}

Task<void> ModelStream::settle(std::chrono::milliseconds grace) {
  const auto s = state_;
  const auto until = Clock::now() + grace;
  while (!s->done && !s->failure) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || co_await cancelled()) break;
    (void)co_await withinLimit(s->arrived.async_receive(kAsTuple), left);
  }
  s->events.clear();
}

}  // namespace tamiro
