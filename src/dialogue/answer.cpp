// The answer loop: world context, history, a bounded conversation with the chat model whose
// tool calls become bridge requests, then the world check, the save, the chat line and speech.
// With streamed answers the replies are read as they come and told (and spoken) sentence by
// sentence, the world check coming before the first of them.
#include "dialogue/answer.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/chat_request.hpp"
#include "dialogue/companion.hpp"
#include "dialogue/history.hpp"
#include "dialogue/prompt.hpp"
#include "dialogue/sentence_pieces.hpp"
#include "dialogue/spoken_pieces.hpp"
#include "dialogue/streamed_reply.hpp"
#include "services/model_client.hpp"
#include "services/model_stream.hpp"
#include "services/speech.hpp"
#include "util/busy_flag.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "voice/playback.hpp"

namespace tamiro {
namespace {

// Limits, counted in Unicode code points (an invalid byte is one).
constexpr std::size_t kMaxQuestionChars = 2000;
constexpr std::size_t kMaxReplyChars = 1800;
// Model calls per question; the tool calls of the last one still run.
constexpr std::size_t kMaxModelCalls = 6;

constexpr std::string_view kContextOp = "context";
constexpr std::string_view kReplyPrefix = "Тамиро: ";
// The result a malformed tool call gets instead of a bridge request.
constexpr std::string_view kInvalidToolResult = R"({"error":"invalid tool"})";

constexpr const char* kTooLong = "сообщение слишком длинное";
constexpr const char* kNoWorldID = "мир не передал идентификатор";
constexpr const char* kRoundLimit = "достигнут лимит игровых действий; уточни запрос";
constexpr const char* kNoText = "LLM не вернула текст";
constexpr const char* kWorldChanged = "мир изменился, ответ отменён";
// How long the end of a streamed body may take after its [DONE] before the stream is dropped.
constexpr std::chrono::milliseconds kSettleAfterDone{200};

// {"result":{"world_id":…}}; the rest of the context is only for the prompt.
struct WorldContext {
  struct Inner {
    std::string worldID;
    template <class V>
    void fields(V& v) {
      v("world_id", worldID);
    }
  };
  Inner result;
  template <class V>
  void fields(V& v) {
    v("result", result);
  }
};

Result<std::string> worldIDOf(std::string_view contextReply) {
  WorldContext context;
  if (auto st = json::decode(contextReply, context); !st) return st.error();
  return std::move(context.result.worldID);
}

Task<Result<std::string>> fetchContext(Companion& companion) {
  return companion.bridge().rpc(std::string(kContextOp), boost::json::object());
}

// {"error":<text>}: how a failed bridge request looks to the model.
std::string errorResult(std::string_view text) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(text);
  w.endObject();
  return w.take();
}

// The tool message's content for one call. Bridge failures are results, not failures of the
// answer: the model sees them and may explain them to the player.
Task<std::string> toolResult(Companion& companion, const ToolCall& call, const std::string& worldID) {
  if (call.function.name != kActionToolName) co_return std::string(kInvalidToolResult);
  auto args = decodeToolArguments(call.function.arguments);
  if (!args) co_return std::string(kInvalidToolResult);
  auto reply = co_await companion.bridge().rpcWorld(std::move(args->action), std::move(args->arguments), worldID);
  if (!reply) co_return errorResult(reply.error().text);
  co_return std::move(*reply);
}

// The model's last content as the player will see it: trimmed and cut to length.
Result<std::string> finalText(std::string_view content) {
  const std::string_view text = unicode::trimSpace(content);
  if (text.empty()) return Error(kNoText);
  return std::string(unicode::firstCodePoints(text, kMaxReplyChars));
}

Task<Status> speak(const DialogueContext& ctx, std::string text) {
  auto wav = co_await synthesize(ctx.cfg, ctx.client, text);
  if (!wav) co_return wav.error();
  co_return co_await playAudio(*wav);
}

// Whether a second world context names the world of the first; an error of its request ends
// the answer, one that does not decode counts as another world.
Status sameWorld(const Result<std::string>& again, const std::string& worldID) {
  if (!again) return again.error();
  auto againID = worldIDOf(*again);
  if (!againID || *againID != worldID) return Error(kWorldChanged);
  return {};
}

// What a streamed answer has told: its world check, asked for when the first text arrives and
// awaited before the first piece is told, and the speech of the pieces.
class Telling {
 public:
  Telling(Companion& companion, const std::string& worldID)
      : companion_(companion), worldID_(worldID) {
    if (companion.context().cfg.voiceEnabled) speech_.emplace(companion.context(), companion.session().executor());
  }

  // Text has arrived: the world check starts now, while the reply goes on.
  void textArrived() {
    if (check_ || checked_) return;
    check_ = std::make_shared<Slot<Result<std::string>>>(companion_.session().executor());
    spawn(companion_.session().executor(), fetchInto(companion_.shared_from_this(), check_));
  }

  Task<Status> tell(std::string piece) {
    if (!checked_) {
      textArrived();
      const auto check = check_;
      auto again = co_await check->take();
      if (Status st = sameWorld(again, worldID_); !st) co_return st;
      checked_ = true;
      check_.reset();
    }
    co_await companion_.session().tell(std::string(kReplyPrefix) + piece);
    if (speech_) speech_->say(std::move(piece));
    co_return Status{};
  }

  // Every piece told has been spoken; the first failure of the speech, if any.
  Task<Status> spoken() {
    if (!speech_) co_return Status{};
    co_return co_await speech_->finish();
  }

 private:
  // The companion is held: the request may outlive an answer that failed meanwhile.
  static Task<void> fetchInto(std::shared_ptr<Companion> companion, std::shared_ptr<Slot<Result<std::string>>> slot) {
    slot->put(co_await fetchContext(*companion));
  }

  Companion& companion_;
  const std::string& worldID_;
  std::shared_ptr<Slot<Result<std::string>>> check_;
  bool checked_ = false;
  std::optional<SpokenPieces> speech_;
};

// Reads one streamed reply to its end, telling its text as sentences complete, and returns its
// message as a whole reply would carry it. A reply that is not an event stream is read whole and
// told the same way.
Task<Result<Message>> streamedRound(Companion& companion, Telling& telling, std::string body) {
  const DialogueContext& ctx = companion.context();
  const Config& cfg = ctx.cfg;
  ModelStream stream(ctx.client, companion.session().executor(), cfg.llmURL, cfg.llmKey, std::move(body));
  SentencePieces pieces(kMaxReplyChars);
  auto tellText = [&](const std::string& text) -> Task<Status> {
    if (!unicode::trimSpace(text).empty()) telling.textArrived();
    std::vector<std::string> ready = pieces.add(text);
    for (auto& piece : ready)
      if (Status st = co_await telling.tell(std::move(piece)); !st) co_return st;
    co_return Status{};
  };

  StreamedReply reply;
  std::optional<Message> whole;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return item.error();
    if (item->kind == StreamItem::Kind::whole) {
      auto message = firstChoiceOfWhole(item->text);
      if (!message) co_return message.error();
      if (Status st = co_await tellText(message->content); !st) co_return st.error();
      whole = std::move(*message);
      break;
    }
    if (item->kind == StreamItem::Kind::end) break;
    auto text = reply.add(item->text);
    if (!text) co_return text.error();
    if (Status st = co_await tellText(*text); !st) co_return st.error();
    if (reply.done()) {
      // The end of the body normally comes with [DONE]; once it is read, the connection can
      // serve the next call.
      co_await stream.settle(kSettleAfterDone);
      break;
    }
  }
  // Only a reply that said why it finished is whole; [DONE] alone is not.
  if (!whole)
    if (Status st = reply.finished(); !st) co_return st.error();
  if (auto last = pieces.finish())
    if (Status st = co_await telling.tell(std::move(*last)); !st) co_return st.error();
  if (whole) co_return std::move(*whole);
  co_return reply.message();
}

// One model call with a whole reply: its first choice's message.
Task<Result<Message>> wholeRound(Companion& companion, std::string body) {
  const DialogueContext& ctx = companion.context();
  const std::string contentType(kJsonContentType);
  auto reply = co_await postBody(ctx.client, ctx.cfg.llmURL, ctx.cfg.llmKey, contentType, std::move(body));
  if (!reply) co_return reply.error();
  co_return firstChoice(*reply);
}

// Calls the model until it answers without tool calls, running the calls in between, and
// returns that last message's content. `messages` grows by every reply and tool result. With
// `telling`, the replies are streamed and told as they come.
Task<Result<std::string>> converse(Companion& companion, std::vector<Message>& messages,
                                   const std::string& worldID, Telling* telling) {
  const Config& cfg = companion.context().cfg;
  for (std::size_t calls = 0;; ++calls) {
    if (calls == kMaxModelCalls) co_return Error(kRoundLimit);
    if (companion.session().ended()) co_return Error(kCanceled);

    std::string body = chatRequestBody(cfg.llmModel, messages, telling != nullptr);
    std::optional<Result<Message>> message;
    if (telling != nullptr) message.emplace(co_await streamedRound(companion, *telling, std::move(body)));
    else message.emplace(co_await wholeRound(companion, std::move(body)));
    if (!*message) co_return message->error();

    messages.push_back(**message);  // as received: it goes back to the model unchanged
    if ((*message)->toolCalls.empty()) co_return std::move((*message)->content);
    for (const ToolCall& call : (*message)->toolCalls) {
      Message result;
      result.role = "tool";
      result.content = co_await toolResult(companion, call, worldID);
      result.toolCallID = call.id;
      messages.push_back(std::move(result));
    }
  }
}

// The rest of an answer with streamed replies: the text is told while it comes, so only the
// save and the end of the speech are left once the model has finished.
Task<Status> answerStreaming(Companion& companion, std::vector<Message> messages, const std::string& worldID,
                             const std::string& path, std::vector<Message> history, const std::string& question) {
  Telling telling(companion, worldID);
  auto content = co_await converse(companion, messages, worldID, &telling);
  if (!content) co_return content.error();
  auto text = finalText(*content);
  if (!text) co_return text.error();
  saveHistory(path, std::move(history), question, *text);
  co_return co_await telling.spoken();
}

}  // namespace

Task<Status> answer(Companion& companion, std::string question) {
  const DialogueContext& ctx = companion.context();
  Session& session = companion.session();
  const Config& cfg = ctx.cfg;
  const BusyFlag busy(ctx.busy, ctx.busyChanged);

  if (unicode::countCodePoints(question) > kMaxQuestionChars) co_return Error(kTooLong);

  auto context = co_await fetchContext(companion);
  if (!context) co_return context.error();
  auto worldID = worldIDOf(*context);
  if (!worldID) co_return worldID.error();
  if (worldID->empty()) co_return Error(kNoWorldID);

  const std::string path = historyPath(ctx.dir, *worldID, session.playerName());
  std::vector<Message> history = loadHistory(path);
  if (question == kClearHistoryCommand) {
    if (auto st = clearHistory(path); !st) co_return st;
    co_await session.tell(std::string(kHistoryClearedText));
    co_return Status{};
  }
  history = trimHistory(std::move(history));

  std::vector<Message> messages;
  messages.reserve(history.size() + 2);
  messages.push_back(Message{"system", systemPrompt(*context, cfg.customName, cfg.personality)});
  messages.insert(messages.end(), history.begin(), history.end());
  messages.push_back(Message{"user", question});
  if (cfg.streamAnswers)
    co_return co_await answerStreaming(companion, std::move(messages), *worldID, path, std::move(history), question);

  auto content = co_await converse(companion, messages, *worldID, nullptr);
  if (!content) co_return content.error();
  auto text = finalText(*content);
  if (!text) co_return text.error();

  // The player may have left for another world while the model was thinking; a reply meant
  // for the old one must not be told or filed under it.
  auto again = co_await fetchContext(companion);
  if (Status st = sameWorld(again, *worldID); !st) co_return st;

  saveHistory(path, std::move(history), question, *text);
  co_await session.tell(std::string(kReplyPrefix) + *text);
  if (!cfg.voiceEnabled) co_return Status{};
  co_return co_await speak(ctx, std::move(*text));
}

}  // namespace tamiro
