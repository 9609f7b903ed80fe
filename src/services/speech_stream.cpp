#include "services/speech_stream.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <algorithm>
#include <optional>

#include "config/config.hpp"
#include "services/http_client.hpp"
#include "services/model_client.hpp"
#include "services/speech.hpp"
#include "util/task_group.hpp"

namespace tamiro {

namespace asio = boost::asio;

// Shared by the stream and the coroutine that runs its transfer, which may end after the stream.
struct SpeechStream::State {
  explicit State(const asio::any_io_executor& ex) : arrived(ex, 1), tasks(ex) {}

  // Body bytes as they arrive (inside libcurl's write callback). Past the most a whole reply
  // may carry the body is cut without error, as a whole reply is.
  bool take(std::string_view bytes) {
    const std::size_t room = kMaxModelReply - received;
    received += std::min(room, bytes.size());
    pending.append(bytes.substr(0, room));
    heard();
    return bytes.size() <= room;
  }
  // Something arrived, or the transfer ended; one notice waiting is as good as many.
  void heard() { (void)arrived.try_send(boost::system::error_code()); }

  std::string pending;  // arrived, not yet taken
  std::size_t received = 0;
  bool done = false;  // the transfer has ended
  std::optional<Error> failure;
  asio::experimental::channel<void(boost::system::error_code)> arrived;
  TaskGroup tasks;  // the transfer
};

namespace {

Task<void> runSpeechTransfer(std::shared_ptr<SpeechStream::State> s, const HttpClient& client, HttpRequest request) {
  const std::string url = request.url;
  auto reply = co_await client.send(std::move(request));
  s->done = true;
  if (!reply) s->failure = reply.error();
  else if (reply->status != kStatusOK) s->failure = statusError(url, reply->status);
  s->heard();
}

}  // namespace

SpeechStream::SpeechStream(const Config& cfg, const HttpClient& client, const asio::any_io_executor& loop,
                           std::string_view text)
    : state_(std::make_shared<State>(loop)) {
  HttpRequest req = modelRequest(cfg.ttsURL, cfg.ttsKey, std::string(kJsonContentType), synthesisBody(cfg, text));
  // Another status is the same error as for a whole reply; its body is never read.
  req.onlyStatus = kStatusOK;
  State* s = state_.get();  // the request lives inside the transfer, which the state outlives
  req.onBody = [s](long, std::string_view, std::string_view bytes) { return s->take(bytes); };
  state_->tasks.start(runSpeechTransfer(state_, client, std::move(req)));
}

SpeechStream::~SpeechStream() { state_->tasks.cancel(); }

Task<Result<std::string>> SpeechStream::next() {
  const auto s = state_;
  for (;;) {
    if (!s->pending.empty()) co_return std::exchange(s->pending, std::string());
    if (s->failure) co_return *s->failure;
    if (s->done) co_return std::string();
    // Also before the wait: a stop that came while the caller's resumption was queued is heard
    // by no wait.
    if (co_await cancelled()) co_return Error::cancelled();
    (void)co_await s->arrived.async_receive(kAsTuple);
  }
}

}  // namespace tamiro
