#include "services/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tamiro {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Only the web: a URL naming file://, ftp:// or anything else fails before any transfer, and
// a redirect cannot lead there either.
constexpr const char* kProtocols = "http,https";

// curl_global_init is not safe to race with itself, so it runs once for the process. Its
// result is kept: without it no call can work.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Hosts never reached through a proxy: the user's own no_proxy list plus the loopback
// addresses, so that a model service on this machine is not sent to a proxy configured for
// the internet. Read once; libcurl reads the proxy variables themselves on every call.
const std::string& noProxyList() {
  static const std::string list = [] {
    constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";
    const char* user = std::getenv("no_proxy");
    if (user == nullptr || *user == '\0') user = std::getenv("NO_PROXY");
    if (user == nullptr || *user == '\0') return std::string(kLoopback);
    if (std::string_view(user) == "*") return std::string(user);
    return std::string(user) + "," + kLoopback;
  }();
  return list;
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where the reply body goes, with the cap and the one status whose body is wanted.
struct Sink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  std::size_t max = 0;
  long onlyStatus = 0;
  const std::function<bool(long, std::string_view, std::string_view)>* onBody = nullptr;
  bool cut = false;
  bool refused = false;  // the reply had another status; its body was never read
  bool stopped = false;  // the reader of a streamed body had enough
};

long statusOf(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Whether the reply must not be read, because its status is not the one wanted. Stopping it
// makes curl end the transfer with CURLE_WRITE_ERROR, which is then read as the end of that
// reply, not as a failure.
bool refuse(Sink& sink) {
  if (sink.onlyStatus == 0 || statusOf(sink.handle) == sink.onlyStatus) return false;
  sink.refused = true;
  return true;
}

// Looks at the status at the blank line that ends a reply's headers, before any of its body
// arrives. Passed over: interim replies (1xx), a proxy's answer to CONNECT (no status yet) and
// redirects (3xx), whose bodies curl skips when it follows them; one it does not follow is
// refused when its body arrives.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  const long status = statusOf(sink->handle);
  if (status < 200 || (status >= 300 && status < 400)) return len;
  return refuse(*sink) ? 0 : len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  if (refuse(*sink)) return 0;
  if (sink->onBody != nullptr) {
    const char* type = nullptr;
    curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_TYPE, &type);
    if ((*sink->onBody)(statusOf(sink->handle), type != nullptr ? type : "", std::string_view(data, len))) return len;
    sink->stopped = true;
    return 0;
  }
  const std::size_t room = sink->max - sink->body->size();
  if (len <= room) {
    sink->body->append(data, len);
    return len;
  }
  // Keep what fits and stop the transfer: returning a short count makes curl end it with
  // CURLE_WRITE_ERROR, which is then read as a cut, not as a failure.
  sink->body->append(data, room);
  sink->cut = true;
  return 0;
}

// "Name: value", or "Name;" which is curl's way to send a header with an empty value (a bare
// "Name:" would remove the header instead).
std::string headerLine(const std::string& name, const std::string& value) {
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

Error curlError(CURLcode rc, const char* detail) {
  const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeLimit : ErrorKind::transport;
  if (detail != nullptr && detail[0] != '\0') return Error(kind, detail);
  return Error(kind, curl_easy_strerror(rc));
}

}  // namespace

class HttpClient::Multi {
 public:
  // One call: its easy handle and everything curl reads or writes while the transfer runs.
  // It lives in the frame of the `send` coroutine; while it is on the multi handle, the
  // multi handle knows it through CURLOPT_PRIVATE.
  class Transfer {
   public:
    Transfer(Multi& multi, HttpRequest request, Slot<Result<HttpResponse>>& done)
        : multi_(multi), request_(std::move(request)), done_(done) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // A coroutine destroyed while its call runs takes the call off the multi handle here; the
    // connection goes with it, since curl cannot tell where its reply stopped.
    ~Transfer() { detach(); }

    // Sets the transfer up and hands it to the multi handle; an error means it never started.
    Status start();
    // The end curl reported.
    void finish(CURLcode rc);
    // The end of the client: the call fails with kClientClosed.
    void abort() {
      detach();
      done_.put(Error(kClientClosed));
    }

   private:
    void detach();

    Multi& multi_;
    HttpRequest request_;
    Slot<Result<HttpResponse>>& done_;
    CURL* easy_ = nullptr;
    std::unique_ptr<curl_slist, ListDeleter> headers_;
    HttpResponse response_;
    Sink sink_;
    char detail_[CURL_ERROR_SIZE] = {};
  };

  Multi(asio::any_io_executor ex, std::chrono::milliseconds timeout);
  ~Multi();

  const asio::any_io_executor& executor() const { return ex_; }
  // The multi handle, made on first use (libcurl's global set-up done); none when it cannot be.
  CURLM* handle();

 private:
  // A socket of curl's as the loop sees it. The loop never owns the descriptor: it is released
  // before curl closes it.
  struct Watch {
    Watch(const asio::any_io_executor& ex, Multi& m, curl_socket_t s) : multi(m), fd(s), loop(ex) {}
    Multi& multi;
    curl_socket_t fd;
    asio::posix::stream_descriptor loop;
    int what = CURL_POLL_NONE;  // what curl waits for on it now
    bool reading = false, writing = false;  // a wait of that kind is under way
    // Opened through openSocket, so closed through closeSocket: it stays known to the loop
    // while it idles in the connection cache. Other sockets (the resolver's) are let go as
    // soon as curl stops watching them, since curl closes them without telling.
    bool connection = false;
  };

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long ms, void* self);
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* self, curl_socket_t s);

  std::shared_ptr<Watch> watch(curl_socket_t s);
  void forget(curl_socket_t s);
  void arm(const std::shared_ptr<Watch>& w);
  static void ready(const std::weak_ptr<Watch>& weak, error_code ec, int event);
  // Lets curl act on a socket event or its timer, then ends the transfers it has finished.
  void act(curl_socket_t s, int events);

  friend class Transfer;
  asio::any_io_executor ex_;
  std::chrono::milliseconds timeout_;
  CURLM* multi_;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<Transfer*> running_;
  // Gone with the client: a timer expiry already queued on the loop then does nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  bool closing_ = false;  // curl is cleaning up: its sockets are no longer watched
};

HttpClient::Multi::Multi(asio::any_io_executor ex, std::chrono::milliseconds timeout)
    : ex_(std::move(ex)), timeout_(timeout), multi_(nullptr), timer_(ex_) {}

// Made by the first call, after its globalInit, not at start-up: a service that is never asked
// anything starts sooner and stays smaller.
CURLM* HttpClient::Multi::handle() {
  if (multi_ != nullptr) return multi_;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return nullptr;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  return multi_;
}

HttpClient::Multi::~Multi() {
  // Calls under way end first; their coroutines resume (or are dropped with the loop) later.
  while (!running_.empty()) (*running_.begin())->abort();
  // The loop lets go of every socket while it is still curl's: the cleanup closes some without
  // telling (cached connections among them), and by the time it returns their numbers may be
  // another thread's new sockets, which a late release would take off the loop's watch.
  for (auto& [fd, w] : watches_) (void)w->loop.release();
  watches_.clear();
  closing_ = true;
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

int HttpClient::Multi::onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto& m = *static_cast<Multi*>(self);
  if (m.closing_) return 0;  // nothing is watched any more
  if (what == CURL_POLL_REMOVE) {
    const auto it = m.watches_.find(s);
    if (it == m.watches_.end()) return 0;
    if (!it->second->connection) {
      m.forget(s);
      return 0;
    }
    it->second->what = CURL_POLL_NONE;
    error_code ignored;
    it->second->loop.cancel(ignored);
    return 0;
  }
  auto w = m.watch(s);
  if (!w) return -1;
  w->what = what;
  m.arm(w);
  return 0;
}

std::shared_ptr<HttpClient::Multi::Watch> HttpClient::Multi::watch(curl_socket_t s) {
  auto& w = watches_[s];
  if (w) return w;
  w = std::make_shared<Watch>(ex_, *this, s);
  error_code ec;
  w->loop.assign(s, ec);
  if (ec) {
    watches_.erase(s);
    return nullptr;
  }
  return w;
}

void HttpClient::Multi::forget(curl_socket_t s) {
  const auto it = watches_.find(s);
  if (it == watches_.end()) return;
  // Ends the waits under way with operation_aborted; their handlers find the watch gone.
  (void)it->second->loop.release();
  watches_.erase(it);
}

void HttpClient::Multi::arm(const std::shared_ptr<Watch>& w) {
  const std::weak_ptr<Watch> weak = w;
  if ((w->what & CURL_POLL_IN) != 0 && !w->reading) {
    w->reading = true;
    w->loop.async_wait(asio::posix::descriptor_base::wait_read,
                       [weak](error_code ec) { ready(weak, ec, CURL_CSELECT_IN); });
  }
  if ((w->what & CURL_POLL_OUT) != 0 && !w->writing) {
    w->writing = true;
    w->loop.async_wait(asio::posix::descriptor_base::wait_write,
                       [weak](error_code ec) { ready(weak, ec, CURL_CSELECT_OUT); });
  }
}

void HttpClient::Multi::ready(const std::weak_ptr<Watch>& weak, error_code ec, int event) {
  const auto w = weak.lock();
  if (!w) return;  // curl let the socket go
  (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
  Multi& m = w->multi;
  // A cancelled wait is one curl stopped asking for; any other failure of the wait is the
  // socket's, and curl is told so.
  if (ec != asio::error::operation_aborted) m.act(w->fd, ec ? CURL_CSELECT_ERR : event);
  // curl may have closed the socket meanwhile (and a new one may have its number), or asked
  // for this event again while the cancelled wait was still on its way back.
  const auto it = m.watches_.find(w->fd);
  if (it != m.watches_.end() && it->second == w) m.arm(w);
}

int HttpClient::Multi::onTimer(CURLM*, long ms, void* self) {
  auto& m = *static_cast<Multi*>(self);
  if (ms < 0) {
    m.timer_.cancel();
    return 0;
  }
  // Even a timeout of zero is taken through the loop: curl must not be called back into from
  // inside its own callback. It comes at the start of every call, so it is posted rather than
  // set on the timer, which would cost two system calls (arm, re-arm) and a wait each time.
  if (ms == 0) {
    m.timer_.cancel();
    asio::post(m.ex_, [&m, alive = std::weak_ptr<char>(m.alive_)] {
      if (!alive.expired()) m.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  m.timer_.expires_after(std::chrono::milliseconds(ms));
  m.timer_.async_wait([&m, alive = std::weak_ptr<char>(m.alive_)](error_code ec) {
    if (!ec && !alive.expired()) m.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t HttpClient::Multi::openSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto& m = *static_cast<Multi*>(self);
  // Close-on-exec: the audio children must not inherit the service connections.
  const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  auto w = m.watch(s);
  if (!w) {
    ::close(s);
    return CURL_SOCKET_BAD;
  }
  w->connection = true;
  return s;
}

int HttpClient::Multi::closeSocket(void* self, curl_socket_t s) {
  static_cast<Multi*>(self)->forget(s);
  return ::close(s);
}

void HttpClient::Multi::act(curl_socket_t s, int events) {
  int stillRunning = 0;
  curl_multi_socket_action(multi_, s, events, &stillRunning);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t != nullptr) t->finish(msg->data.result);
  }
}

Status HttpClient::Multi::Transfer::start() {
  if (const CURLcode rc = globalInit(); rc != CURLE_OK) return curlError(rc, nullptr);
  if (multi_.handle() == nullptr) return curlError(CURLE_FAILED_INIT, nullptr);
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return curlError(CURLE_FAILED_INIT, nullptr);
  CURL* h = easy_;
  sink_ = Sink{h, &response_.body, request_.maxBody, request_.onlyStatus};
  if (request_.onBody) sink_.onBody = &request_.onBody;

  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &multi_);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &multi_);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(multi_.timeout_.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxyList().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink_);
  if (request_.onlyStatus != 0) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink_);
  }

  auto addHeader = [this](const std::string& line) {
    curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers_.release();
    headers_.reset(next);
    return true;
  };

  if (request_.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request_.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.data());
    // curl would otherwise ask large uploads to wait for "100 Continue", a round trip (or a
    // one-second stall) that no service here needs.
    if (!addHeader("Expect:")) return curlError(CURLE_OUT_OF_MEMORY, nullptr);
  }
  for (const auto& [name, value] : request_.headers) {
    if (!addHeader(headerLine(name, value))) return curlError(CURLE_OUT_OF_MEMORY, nullptr);
  }
  if (headers_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());

  if (const CURLMcode rc = curl_multi_add_handle(multi_.multi_, h); rc != CURLM_OK) {
    return Error(curl_multi_strerror(rc));
  }
  multi_.running_.insert(this);
  return {};
}

void HttpClient::Multi::Transfer::finish(CURLcode rc) {
  const bool stoppedHere = rc == CURLE_WRITE_ERROR && (sink_.cut || sink_.refused || sink_.stopped);
  if (rc != CURLE_OK && !stoppedHere) {
    Error e = curlError(rc, detail_);
    detach();
    done_.put(std::move(e));
    return;
  }
  response_.cut = sink_.cut;
  response_.status = statusOf(easy_);
  detach();
  done_.put(std::move(response_));
}

void HttpClient::Multi::Transfer::detach() {
  if (easy_ == nullptr) return;
  if (multi_.running_.erase(this) != 0) curl_multi_remove_handle(multi_.multi_, easy_);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
}

HttpClient::HttpClient(asio::any_io_executor loop, std::chrono::milliseconds timeout)
    : multi_(std::make_unique<Multi>(std::move(loop), timeout)) {}

HttpClient::~HttpClient() = default;

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  Slot<Result<HttpResponse>> done(multi_->executor());
  // After `done`, so that it goes first when the coroutine is destroyed before the end.
  Multi::Transfer transfer(*multi_, std::move(request), done);
  if (auto st = transfer.start(); !st) co_return st.error();
  co_return co_await done.take();
}

}  // namespace tamiro
