// Session start-up, `tell` and `enqueue`: the parts of a session that talk to the player.
#include "app/app.hpp"
#include "dialogue/worker.hpp"
#include "link/session.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

constexpr const char* kGreetingAddressed = "Тамиро: я здесь. Напиши «Тамиро, привет».";
constexpr const char* kGreetingOpen = "Тамиро: я здесь. Можно просто писать в чат.";
constexpr const char* kWaitText = "Тамиро: подожди, я ещё отвечаю.";
constexpr std::string_view kSubscriptionBody = R"({"eventName":"PlayerMessage"})";

struct PlayerNameResponse {
  std::string localplayername;
  template <class V> void fields(V& v) { v("localplayername", localplayername); }
};

// The name from a "getlocalplayername" body, also when the member is spelled in other letter
// cases; a member of any other type than string gives no name.
std::string playerNameFrom(const std::string& body) {
  PlayerNameResponse r;
  (void)json::decode(body, r);
  if (!r.localplayername.empty()) return r.localplayername;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  std::string name;
  for (const auto& m : v->get_object()) {
    if (!json::detail::equalFoldAscii(m.key(), "localplayername")) continue;
    const auto* s = m.value().if_string();
    name = s != nullptr ? std::string(s->data(), s->size()) : std::string();
  }
  return name;
}

struct ChatLine {
  struct Part {
    std::string text;
    template <class V> void fields(V& v) { v("text", text); }
  };
  std::vector<Part> rawtext;
  template <class V> void fields(V& v) { v("rawtext", rawtext); }
};

}  // namespace

void Session::initialize() {
  auto response = command("getlocalplayername");
  if (!response) {
    log::line(response.error().text);
    cancel();
    closeConnection();
    return;
  }
  const std::string player = playerNameFrom(*response);
  if (player.empty()) {
    log::line("getlocalplayername returned no name");
    closeConnection();
    return;
  }
  {
    std::lock_guard lock(mu);
    name = player;
  }
  log::line("Minecraft handshake: subprotocol=" + json::quote(subprotocol_));

  if (subprotocol_ == kEncryptedSubprotocol) {
    if (auto st = enableEncryption(); !st) {
      log::line("Encryption: " + st.error().text);
      closeConnection();
      return;
    }
  }
  if (!send(kPurposeSubscribe, newID(), kSubscriptionBody).ok()) return;
  log::line("Minecraft connected; chat subscribed");
  tell(app.cfg.requireAddress ? kGreetingAddressed : kGreetingOpen);
  startWorker(shared_from_this());
}

void Session::tell(std::string_view text) {
  const std::string line = "tellraw @s " + json::encode(ChatLine{{{std::string(text)}}});
  if (auto r = command(line); !r) log::line("tellraw: " + r.error().text);
}

void Session::enqueue(std::string question) {
  if (queue.tryPush(std::move(question))) return;
  // Telling waits for the game's answer, which only the reader task can deliver, and the
  // reader task may be the caller: tell from a task of its own. A task already telling takes
  // this notice too; a thread per dropped question would let a flood of chat lines start
  // thousands of threads at once.
  if (waitNotices_.fetch_add(1) > 0) return;
  app.tasks.spawn([self = shared_from_this()](std::stop_token) {
    do {
      self->tell(kWaitText);
    } while (self->waitNotices_.fetch_sub(1) > 1 && !self->stopToken().stop_requested());
  });
}

}  // namespace tamiro
