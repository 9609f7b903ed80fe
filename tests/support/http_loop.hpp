// An HTTP client on an event loop of the test's own, which the test's thread runs for each
// call until the call ends: for tests of the services without the rest of the program.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <utility>

#include "services/http_client.hpp"
#include "util/task_group.hpp"
#include "util/coro.hpp"

namespace tamiro::test {

struct HttpLoop {
  explicit HttpLoop(std::chrono::milliseconds timeout = kRequestTimeout) : client(io.get_executor(), timeout) {}

  // Runs `task` on the loop until it ends.
  template <class T>
  T run(Task<T> task) {
    return runToEnd(io, std::move(task));
  }
  Result<HttpResponse> send(HttpRequest request) { return run(client.send(std::move(request))); }

  boost::asio::io_context io;
  HttpClient client;  // after `io`: it must go first
};

}  // namespace tamiro::test
