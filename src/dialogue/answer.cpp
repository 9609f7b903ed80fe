// The answer loop: world context, history, a bounded conversation with the chat model whose
// tool calls become bridge requests, then the world check, the save, the chat line and speech.
#include "dialogue/answer.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bridge/world_request.hpp"
#include "dialogue/chat_request.hpp"
#include "dialogue/history.hpp"
#include "dialogue/prompt.hpp"
#include "link/session.hpp"
#include "services/model_client.hpp"
#include "services/speech.hpp"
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

// Holds App::busy up for one answer, whichever way it ends, so the microphone stays off while
// the companion thinks and speaks.
class BusyFlag {
 public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~BusyFlag() { flag_.store(false); }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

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

Result<std::string> fetchContext(Session& session) {
  return rpc(session, kContextOp, boost::json::object());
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
std::string toolResult(Session& session, const ToolCall& call, const std::string& worldID) {
  if (call.function.name != kActionToolName) return std::string(kInvalidToolResult);
  auto args = decodeToolArguments(call.function.arguments);
  if (!args) return std::string(kInvalidToolResult);
  auto reply = rpcWorld(session, args->action, args->arguments, worldID);
  if (!reply) return errorResult(reply.error().text);
  return std::move(*reply);
}

// Calls the model until it answers without tool calls, running the calls in between, and
// returns that last message's content. `messages` grows by every reply and tool result.
Result<std::string> converse(Session& session, std::vector<Message>& messages,
                             const std::string& worldID) {
  const Config& cfg = session.app.cfg;
  for (std::size_t calls = 0;; ++calls) {
    if (calls == kMaxModelCalls) return Error(kRoundLimit);
    if (session.stopToken().stop_requested()) return Error(kCanceled);

    auto reply = post(session.app.client, cfg.llmURL, cfg.llmKey, std::string(kJsonContentType),
                      chatRequestBody(cfg.llmModel, messages));
    if (!reply) return reply.error();
    auto message = firstChoice(*reply);
    if (!message) return message.error();

    messages.push_back(*message);  // as received: it goes back to the model unchanged
    if (message->toolCalls.empty()) return std::move(message->content);
    for (const ToolCall& call : message->toolCalls) {
      Message result;
      result.role = "tool";
      result.content = toolResult(session, call, worldID);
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

Status speak(App& app, std::string_view text) {
  auto wav = synthesize(app, text);
  if (!wav) return wav.error();
  return playAudio(*wav);
}

}  // namespace

Status answer(Session& session, std::string_view question) {
  BusyFlag busy(session.app.busy);
  const Config& cfg = session.app.cfg;

  if (unicode::countCodePoints(question) > kMaxQuestionChars) return Error(kTooLong);

  auto context = fetchContext(session);
  if (!context) return context.error();
  auto worldID = worldIDOf(*context);
  if (!worldID) return worldID.error();
  if (worldID->empty()) return Error(kNoWorldID);

  const std::string path = historyPath(session.app.dir, *worldID, session.playerName());
  std::vector<Message> history = loadHistory(path);
  if (question == kClearHistoryCommand) {
    if (auto st = clearHistory(path); !st) return st;
    session.tell(kHistoryClearedText);
    return {};
  }
  history = trimHistory(std::move(history));

  std::vector<Message> messages;
  messages.reserve(history.size() + 2);
  messages.push_back(Message{"system", systemPrompt(*context, cfg.customName, cfg.personality)});
  messages.insert(messages.end(), history.begin(), history.end());
  messages.push_back(Message{"user", std::string(question)});

  auto content = converse(session, messages, *worldID);
  if (!content) return content.error();
  auto text = finalText(*content);
  if (!text) return text.error();

  // The player may have left for another world while the model was thinking; a reply meant
  // for the old one must not be told or filed under it.
  auto again = fetchContext(session);
  if (!again) return again.error();
  auto againID = worldIDOf(*again);
  if (!againID || *againID != *worldID) return Error(kWorldChanged);

  saveHistory(path, std::move(history), question, *text);
  session.tell(std::string(kReplyPrefix) + *text);
  if (!cfg.voiceEnabled) return {};
  return speak(session.app, *text);
}

}  // namespace tamiro
