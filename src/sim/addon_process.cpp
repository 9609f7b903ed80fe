#include "sim/addon_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <optional>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace tamiro::sim {
namespace {

constexpr const char* kNode = "node";
constexpr const char* kHostScript = "/tests/host.mjs";
constexpr std::string_view kReadyLine = R"({"ready":true})";
// After its input ends the host exits at once; one that does not is killed after this.
constexpr std::chrono::seconds kExitLimit{3};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buffer` until it holds a whole line; returns the line, or none at the
// end of the stream, on an error, or when `deadline` (if any) passes.
std::optional<std::string> readLine(int fd, std::string& buffer,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The child's pipes are read and written by blocking calls on threads of this object's own;
// their descriptor objects want a context all the same, which never runs.
boost::asio::any_io_executor pipeContext() {
  static boost::asio::io_context context;
  return context.get_executor();
}

}  // namespace

Result<std::unique_ptr<AddonProcess>> AddonProcess::start(const std::string& dir, const std::string& player,
                                                           OnChat onChat) {
  // Checked first: node would otherwise say only that its script is missing.
  if (!fs::isDirectory(dir)) return Error("the add-on folder " + dir + " does not exist");
  auto child = ChildProcess::start(pipeContext(), kNode, {dir + kHostScript, "--player", player},
                                  {.feedStdin = true, .readStdout = true});
  if (!child) return child.error();
  std::string buffer;
  const auto line = readLine(child->output().native_handle(), buffer, std::chrono::steady_clock::now() + kStartLimit);
  if (!line || *line != kReadyLine) {
    return Error("the add-on in " + dir + " did not start; build it (npm ci && npm run build there) and try `node " +
                 dir + kHostScript + "` to see why");
  }
  std::unique_ptr<AddonProcess> p(new AddonProcess(std::move(*child), std::move(onChat)));
  p->reader_ = std::thread([raw = p.get(), rest = std::move(buffer)]() mutable { raw->read(std::move(rest)); });
  return p;
}

AddonProcess::AddonProcess(ChildProcess child, OnChat onChat) : child_(std::move(child)), onChat_(std::move(onChat)) {}

AddonProcess::~AddonProcess() {
  {
    std::lock_guard lock(writeMu_);
    closed_ = true;
    child_.closeInput();
  }
  if (!child_.waitFor(kExitLimit)) (void)child_.kill();
  // The child has gone, so its output ends and the reader with it.
  if (reader_.joinable()) reader_.join();
}

void AddonProcess::relay(const std::string& commandLine) {
  // A line break inside would split one command in two; the service's JSON has none.
  if (commandLine.find('\n') != std::string::npos) return;
  std::lock_guard lock(writeMu_);
  if (closed_) return;
  if (!writeAll(child_.input().native_handle(), commandLine + "\n")) closed_ = true;
}

void AddonProcess::read(std::string pending) {
  while (auto line = readLine(child_.output().native_handle(), pending, std::nullopt)) {
    auto v = json::parse(*line);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    const std::string message = member(o, "message");
    if (!message.empty()) onChat_(message, member(o, "sender"), member(o, "type"));
  }
}

}  // namespace tamiro::sim
