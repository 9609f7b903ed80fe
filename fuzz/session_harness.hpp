// One game session without a network, kept for the whole fuzz run like a live connection: the
// player is known and one bridge request waits for its reply, so every path of the chat-event
// handler is reachable. After each message the question queue and the reply slot are emptied,
// so the queue never fills and the handler never starts a task. Single-threaded.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "fuzz_util.hpp"
#include "link/mailbox.hpp"
#include "link/session.hpp"

namespace tamiro::fuzz {

class SessionHarness {
 public:
  static constexpr std::string_view kPlayer = "Steve";
  static constexpr std::string_view kRequestID = "r1";

  SessionHarness() : session_(std::make_shared<Session>(app_, Session::Stream(ioc_), "")) {
    std::lock_guard lock(session_->mu);
    session_->name = kPlayer;
    session_->replies[std::string(kRequestID)] = slot_;
  }
  ~SessionHarness() { app_.tasks.stopAndJoin(); }

  // Decodes one message and hands it to the handler, as the reader loop does. No question or
  // reply that comes out of it is longer than the message it came in.
  void deliver(std::string_view message) {
    auto packet = decodePacket(message);
    if (!packet) return;
    const std::string& body = packet->body.text;
    check(body.empty() || json::parse(body).ok(), "a packet body is JSON");
    check(body.size() <= message.size(), "a packet body is part of its message");
    session_->handleEvent(*packet);
    drain(message.size());
  }

 private:
  void drain(std::size_t limit) {
    std::stop_source done;
    done.request_stop();  // take only what is already there
    auto question = session_->queue.pop(done.get_token());
    if (question) {
      check(!question->empty(), "a question is never empty");
      check(question->size() <= limit, "a question is no longer than its message");
      check(!session_->queue.pop(done.get_token()), "one message gives at most one question");
    }
    std::string reply;
    if (slot_->take(done.get_token(), std::chrono::steady_clock::now(), reply) ==
        Mailbox::Outcome::value) {
      check(reply.size() <= limit, "a reply is no longer than its message");
      check(json::parse(reply).ok(), "a routed reply is JSON");
    }
  }

  boost::asio::io_context ioc_;
  App app_;
  std::shared_ptr<Mailbox> slot_ = std::make_shared<Mailbox>();
  std::shared_ptr<Session> session_;
};

}  // namespace tamiro::fuzz
