// The answer loop: world context, history, a bounded conversation with the chat model whose
// tool calls become bridge requests, then the world check, the save, the chat line and speech.
#include "dialogue/answer.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "dialogue/chat_request.hpp"
#include "dialogue/companion.hpp"
#include "dialogue/history.hpp"
#include "dialogue/prompt.hpp"
#include "services/model_client.hpp"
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

// Calls the model until it answers without tool calls, running the calls in between, and
// returns that last message's content. `messages` grows by every reply and tool result.
Task<Result<std::string>> converse(Companion& companion, std::vector<Message>& messages,
                                   const std::string& worldID) {
  const DialogueContext& ctx = companion.context();
  const Config& cfg = ctx.cfg;
  for (std::size_t calls = 0;; ++calls) {
    if (calls == kMaxModelCalls) co_return Error(kRoundLimit);
    if (companion.session().ended()) co_return Error(kCanceled);

    std::string body = chatRequestBody(cfg.llmModel, messages);
    const std::string contentType(kJsonContentType);
    auto reply = co_await post(ctx.client, cfg.llmURL, cfg.llmKey, contentType, std::move(body));
    if (!reply) co_return reply.error();
    auto message = firstChoice(*reply);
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

  auto content = co_await converse(companion, messages, *worldID);
  if (!content) co_return content.error();
  auto text = finalText(*content);
  if (!text) co_return text.error();

  // The player may have left for another world while the model was thinking; a reply meant
  // for the old one must not be told or filed under it.
  auto again = co_await fetchContext(companion);
  if (!again) co_return again.error();
  auto againID = worldIDOf(*again);
  if (!againID || *againID != *worldID) co_return Error(kWorldChanged);

  saveHistory(path, std::move(history), question, *text);
  co_await session.tell(std::string(kReplyPrefix) + *text);
  if (!cfg.voiceEnabled) co_return Status{};
  co_return co_await speak(ctx, std::move(*text));
}

}  // namespace tamiro
