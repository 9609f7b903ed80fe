// A session's questions waiting for its worker: first in, first out, room for 4. Whoever
// queues (the chat-event handler, the listen command, the audio loop) never
// waits; the worker waits for the next one. Closing it drops what is still queued: questions
// of a session that has ended are never answered. Loop thread only.
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include <optional>
#include <string>

#include "util/coro.hpp"

namespace tamiro {

class QuestionQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  explicit QuestionQueue(const boost::asio::any_io_executor& ex) : channel_(ex, kCapacity) {}

  // False when the queue is full or closed; the question is then not taken.
  bool tryPush(std::string question) { return channel_.try_send(boost::system::error_code{}, std::move(question)); }

  // The next question without waiting, if there is one.
  std::optional<std::string> tryPop() {
    std::optional<std::string> out;
    (void)channel_.try_receive([&out](boost::system::error_code ec, std::string q) {
      if (!ec) out = std::move(q);
    });
    return out;
  }

  // The next question, or none once the queue is closed.
  Task<std::optional<std::string>> pop() {
    auto [ec, question] = co_await channel_.async_receive(kAsTuple);
    if (ec) co_return std::nullopt;
    co_return std::move(question);
  }

  void close() { channel_.close(); }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code, std::string)> channel_;
};

}  // namespace tamiro
