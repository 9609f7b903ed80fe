// One game session without a network, kept for the whole fuzz run like a live connection: the
// player is known and the session's companion takes its questions and replies, so every path
// of the chat-event handler is reachable. After each message the question queue is emptied, so
// it never fills and the handler never starts a wait notice. The loop never runs.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "fuzz_util.hpp"
#include "bridge/addon_reply.hpp"
#include "link/session.hpp"
#include "support/session_probe.hpp"

namespace tamiro::fuzz {

class SessionHarness {
 public:
  static constexpr std::string_view kPlayer = "Steve";

  SessionHarness()
      : session_(std::make_shared<Session>(Session::Stream(ioc_), "")),
        companion_(std::make_shared<Companion>(session_, app_.dialogue())) {
    auto handlers = companion_->handlers();
    handlers.chat = [this, toCompanion = std::move(handlers.chat)](ChatLine line) {
      reply_ = addonReply(line);
      toCompanion(std::move(line));
    };
    session_->start(std::move(handlers));
    SessionProbe::setPlayerName(*session_, std::string(kPlayer));
  }

  // Decodes one message and hands it to the handler, as the reader does. No question or reply
  // that comes out of it is longer than the message it came in.
  void deliver(std::string_view message) {
    auto packet = decodePacket(message);
    if (!packet) return;
    const std::string& body = packet->body.text;
    check(body.empty() || json::parse(body).ok(), "a packet body is JSON");
    check(body.size() <= message.size(), "a packet body is part of its message");
    SessionProbe::hear(*session_, *packet);
    drain(message.size());
  }

 private:
  void drain(std::size_t limit) {
    if (auto question = companion_->questions().tryPop()) {
      check(!question->empty(), "a question is never empty");
      check(question->size() <= limit, "a question is no longer than its message");
      check(!companion_->questions().tryPop(), "one message gives at most one question");
    }
    if (reply_) check(reply_->size() <= limit, "a reply is no longer than its message");
    reply_.reset();
  }

  boost::asio::io_context ioc_;
  App app_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Companion> companion_;
  std::optional<std::string> reply_;
};

}  // namespace tamiro::fuzz
