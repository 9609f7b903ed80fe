// The answer loop: world context, history, a bounded conversation with the chat model whose
// tool calls become bridge requests, then the world check, the save, the chat line and speech.
// Every reply is read from one source, a stream (a whole reply is a stream of one item), and its
// text handed to one teller, which tells streamed answers sentence by sentence and the others
// whole (dialogue/teller.hpp).
#include "dialogue/answer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/chat_request.hpp"
#include "dialogue/companion.hpp"
#include "dialogue/history.hpp"
#include "dialogue/prompt.hpp"
#include "dialogue/streamed_reply.hpp"
#include "dialogue/teller.hpp"
#include "dialogue/world_context.hpp"
#include "services/model_stream.hpp"
#include "util/voice_gate.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tamiro {
namespace {

// Limits, counted in Unicode code points (an invalid byte is one).
constexpr std::size_t kMaxQuestionChars = 2000;
// Model calls per question; the tool calls of the last one still run.
constexpr std::size_t kMaxModelCalls = 6;

// The result a malformed tool call gets instead of a bridge request.
constexpr std::string_view kInvalidToolResult = R"({"error":"invalid tool"})";

constexpr const char* kTooLong = "сообщение слишком длинное";
constexpr const char* kNoWorldID = "мир не передал идентификатор";
constexpr const char* kRoundLimit = "достигнут лимит игровых действий; уточни запрос";
constexpr const char* kNoText = "LLM не вернула текст";
// How long the end of a streamed body may take after its [DONE] before the stream is dropped.
constexpr std::chrono::milliseconds kSettleAfterDone{200};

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
  // What the status page shows of the action, taken before the request consumes it.
  std::string action, arguments;
  if (companion.trace().on()) {
    action = args->action;
    arguments = json::write(args->arguments);
  }
  auto reply = co_await companion.bridge().rpcWorld(std::move(args->action), std::move(args->arguments), worldID);
  std::string result = reply ? std::move(*reply) : errorResult(reply.error().text);
  companion.trace().action(action, arguments, result);
  co_return result;
}

// The model's last content as the player will see it: trimmed and cut to length.
Result<std::string> finalText(std::string_view content) {
  const std::string_view text = unicode::trimSpace(content);
  if (text.empty()) return Error(kNoText);
  return std::string(unicode::firstCodePoints(text, kMaxReplyChars));
}

// One model call, its reply read as a stream: an event stream event by event, any other reply
// as one whole item. Its text goes to `teller` as it arrives; the result is the message a
// whole reply would carry. A whole reply is waited for as long as the client's overall limit
// allows, an event stream only as long as it keeps sending.
Task<Result<Message>> modelRound(Companion& companion, Teller& teller, std::string body, bool streamed) {
  const DialogueContext& ctx = companion.context();
  const Config& cfg = ctx.cfg;
  ModelStream::Limits limits;
  if (!streamed) limits.idle.reset();
  ModelStream stream(ctx.client, companion.session().executor(), cfg.llmURL, cfg.llmKey, std::move(body), limits);

  StreamedReply reply;
  for (;;) {
    // A stop that came during a wait that does not hear of it (a chat line told) is seen here.
    if (co_await cancelled()) co_return Error::cancelled();
    auto item = co_await stream.next();
    if (!item) co_return item.error();
    if (item->kind == StreamItem::Kind::whole) {
      // Asked to stream, a server that does not may still send content as typed parts.
      auto message = streamed ? firstChoiceOfWhole(item->text) : firstChoice(item->text);
      if (!message) co_return message.error();
      if (Status st = co_await teller.heard(message->content); !st) co_return st.error();
      if (Status st = co_await teller.replyEnded(); !st) co_return st.error();
      co_return std::move(*message);
    }
    if (item->kind == StreamItem::Kind::end) break;
    auto text = reply.add(item->text);
    if (!text) co_return text.error();
    if (Status st = co_await teller.heard(*text); !st) co_return st.error();
    if (reply.done()) {
      // The end of the body normally comes with [DONE]; once it is read, the connection can
      // serve the next call.
      co_await stream.settle(kSettleAfterDone);
      break;
    }
  }
  if (Status st = reply.finished(); !st) co_return st.error();
  if (Status st = co_await teller.replyEnded(); !st) co_return st.error();
  co_return reply.message();
}

// Calls the model until it answers without tool calls, running the calls in between, and
// returns that last message's content. `messages` grows by every reply and tool result.
Task<Result<std::string>> converse(Companion& companion, std::vector<Message>& messages,
                                   const std::string& worldID, Teller& teller) {
  const Config& cfg = companion.context().cfg;
  for (std::size_t calls = 0;; ++calls) {
    if (calls == kMaxModelCalls) co_return Error(kRoundLimit);
    if (companion.session().ended()) co_return Error::cancelled();
    if (co_await cancelled()) co_return Error::cancelled();

    std::string body = chatRequestBody(cfg.llmModel, messages, cfg.streamAnswers);
    auto message = co_await modelRound(companion, teller, std::move(body), cfg.streamAnswers);
    if (!message) co_return message.error();

    messages.push_back(*message);  // as received: it goes back to the model unchanged
    if (message->toolCalls.empty()) co_return std::move(message->content);
    for (const ToolCall& call : message->toolCalls) {
      Message result;
      result.role = "tool";
      result.content = co_await toolResult(companion, call, worldID);
      result.toolCallID = call.id;
      messages.push_back(std::move(result));
    }
  }
}

// Where the answer's exchange is filed, once: with the final text, or, for an answer the
// player stopped, with the text told until then.
struct Filing {
  std::string path;
  std::vector<Message> history;
  const std::string& question;
  bool saved = false;

  Task<void> save(std::string text) {
    saved = true;
    co_await saveHistoryOffLoop(path, std::move(history), question, std::move(text));
  }
};

// From the first model call on: the conversation, the world check, the save, the chat line and
// the speech. The player may have left for another world while the model was thinking; a reply
// meant for the old one must not be told or filed under it.
Task<Status> reply(Companion& companion, Teller& teller, std::vector<Message> messages, const std::string& worldID,
                   Filing& filing) {
  companion.trace().modelStarted();
  auto content = co_await converse(companion, messages, worldID, teller);
  companion.trace().modelEnded();
  if (!content) co_return content.error();
  auto text = finalText(*content);
  if (!text) co_return text.error();
  if (Status st = co_await teller.confirmWorld(); !st) co_return st;
  co_await filing.save(*text);
  // The save does not hear of a stop that comes meanwhile.
  if (co_await cancelled()) co_return Error::cancelled();
  co_await teller.tellFinal(std::move(*text));
  co_return co_await teller.spoken();
}

}  // namespace

Task<Status> answer(Companion& companion, std::string question) {
  const DialogueContext& ctx = companion.context();
  Session& session = companion.session();
  const Config& cfg = ctx.cfg;
  std::optional<VoiceGate::Hold> busy;
  busy.emplace(ctx.voice);

  if (unicode::countCodePoints(question) > kMaxQuestionChars) co_return Error(kTooLong);

  auto context = co_await fetchContext(companion);
  if (!context) co_return context.error();
  auto worldID = worldIDOf(*context);
  if (!worldID) co_return worldID.error();
  if (worldID->empty()) co_return Error(kNoWorldID);
  companion.trace().worldFetched(*worldID);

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

  Teller teller(companion, *worldID, cfg.streamAnswers);
  Filing filing{path, std::move(history), question};
  Status st = co_await reply(companion, teller, std::move(messages), *worldID, filing);
  // Whatever is still under way (the world check, the speech) ends with the answer.
  if (!st) co_await teller.stop();
  // Stopped by the player before its text was saved (the model was still replying), the answer
  // is filed with what the player was told of it, as that is what the player will remember. The
  // microphone is free before the file is written: the player may be about to speak.
  if (!st && companion.interrupted() && !filing.saved && !teller.told().empty()) {
    busy.reset();
    co_await filing.save(teller.told());
  }
  co_return st;
}

}  // namespace tamiro
