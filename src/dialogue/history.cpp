#include "dialogue/history.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

static_assert(kHistoryKept == kHistoryShown + 2, "a save adds one question and one answer");

constexpr mode_t kFileMode = 0600;
constexpr std::string_view kHistoryDir = "history";
constexpr std::string_view kFileSuffix = ".json";
constexpr std::string_view kLogPrefix = "history: ";

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; without a key there is no history
    // file to name, and the process is out of memory anyway.
    log::line(std::string(kLogPrefix) + "SHA-256 failed");
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The thread that saves run on, one per event loop. A save's fsync alone, measured on ext4
// while dd wrote big files to the same disk, took 4 to 10 ms at the median, 25 to 85 ms at the
// 99th percentile and up to 125 ms; even on a quiet disk its median was 0.5 to 4 ms: far more
// than the loop may stop for. The context's shutdown joins the thread before the loop's queue
// goes, so a save under way ends and its coroutine is destroyed with that queue.
class SaveThread final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit SaveThread(boost::asio::execution_context& ctx) : service(ctx) {}
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override { pool_.join(); }

  boost::asio::thread_pool pool_{1};
};

}  // namespace

std::string historyPath(const std::string& dir, std::string_view worldID,
                        std::string_view playerName) {
  std::string joined;
  joined.reserve(worldID.size() + 1 + playerName.size());
  joined.append(worldID);
  joined.push_back('\0');
  joined.append(playerName);
  std::string name = hexLower(sha256(joined));
  name += kFileSuffix;
  return fs::join(fs::join(dir, std::string(kHistoryDir)), name);
}

std::vector<Message> loadHistory(const std::string& path) {
  std::vector<Message> messages;
  auto text = fs::readFile(path);
  if (!text) return messages;
  // A partly undecodable file still gives what could be read; the fault itself is dropped.
  (void)json::decode(*text, messages);
  return messages;
}

Status clearHistory(const std::string& path) {
  // remove(3) rather than unlink(2): an empty directory squatting on the name goes too, so the
  // next save can succeed.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return fs::errnoError("remove", path);
  return {};
}

std::vector<Message> trimHistory(std::vector<Message> messages) {
  if (messages.size() > kHistoryShown)
    messages.erase(messages.begin(),
                   messages.end() - static_cast<std::ptrdiff_t>(kHistoryShown));
  return messages;
}

void saveHistory(const std::string& path, std::vector<Message> trimmed,
                 std::string_view question, std::string_view finalText) {
  trimmed.push_back(Message{.role = "user", .content = std::string(question)});
  trimmed.push_back(Message{.role = "assistant", .content = std::string(finalText)});
  const std::string data = json::encode(trimmed);
  if (auto s = fs::replaceFile(path, data, kFileMode); !s)
    log::line(std::string(kLogPrefix) + s.error().text);
}

Task<void> saveHistoryOffLoop(std::string path, std::vector<Message> trimmed, std::string question,
                              std::string finalText) {
  const auto loop = co_await boost::asio::this_coro::executor;
  auto& saver = boost::asio::use_service<SaveThread>(boost::asio::query(loop, boost::asio::execution::context));
  // The arguments live in this frame, which the completion handler owns until it has run.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto done) {
        auto work = boost::asio::make_work_guard(loop);
        boost::asio::post(saver.pool(), [&, done = std::move(done), work = std::move(work)]() mutable {
          saveHistory(path, std::move(trimmed), question, finalText);
          const auto back = boost::asio::get_associated_executor(done, work.get_executor());
          boost::asio::post(back, std::move(done));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace tamiro
