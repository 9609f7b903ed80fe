// The stand-in game for the link benchmarks, as a process of its own so that its work never
// shares a thread (or a process's allocator) with the server being measured.
//
//   bench-game_peer PORT [--encrypted] [--binary]
//
// Joins ws://127.0.0.1:PORT/ws the way the game does (offering the encrypted subprotocol with
// --encrypted) and answers every command request at once, in order: "getlocalplayername" with a
// player name, "enableencryption" with the game's key (then everything after that response is
// AES-256-CFB8 both ways), anything else with success. Other messages are read and dropped.
// Encrypted messages go out as text frames, as the game sends them, or as binary frames with
// --binary (for servers whose WebSocket layer refuses text frames that are not UTF-8).
// Ends with exit status 0 when the server closes the connection; 1 when it cannot join.
//
// One thread, blocking reads and writes: the least a client can do per round trip, so the
// numbers measure the servers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "command_answer.hpp"
#include "link/text_as_binary.hpp"
#include "sim/game_client.hpp"
#include "support/game_crypto.hpp"
#include "util/json.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kPlayerName = "Steve";
constexpr std::size_t kMaxMessageBytes = 64 << 20;

struct Incoming {
  struct Header {
    std::string requestId, messagePurpose;
    template <class V> void fields(V& v) {
      v("requestId", requestId);
      v("messagePurpose", messagePurpose);
    }
  };
  struct Body {
    std::string commandLine;
    template <class V> void fields(V& v) { v("commandLine", commandLine); }
  };
  Header header;
  Body body;
  template <class V> void fields(V& v) {
    v("header", header);
    v("body", body);
  }
};

int run(unsigned short port, bool encrypted, bool binary) {
  asio::io_context ioc;
  websocket::stream<tamiro::TextAsBinary<beast::tcp_stream>> ws(ioc);
  ws.next_layer().expectHttpHead();
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(ws).socket();
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    std::fprintf(stderr, "game_peer: connect: %s\n", ec.message().c_str());
    return 1;
  }
  socket.set_option(tcp::no_delay(true), ec);
  ws.set_option(websocket::stream_base::decorator([encrypted](websocket::request_type& req) {
    if (encrypted) req.set(http::field::sec_websocket_protocol, tamiro::sim::GameClient::kEncryptedSubprotocol);
  }));
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (ec) {
    std::fprintf(stderr, "game_peer: handshake: %s\n", ec.message().c_str());
    return 1;
  }

  std::unique_ptr<tamiro::test::GameStream> toServer, fromServer;
  beast::flat_buffer buffer;
  std::string message;
  for (;;) {
    const std::size_t n = ws.read(buffer, ec);
    if (ec) return 0;  // the server is done with us
    message.assign(static_cast<const char*>(buffer.data().data()), n);
    buffer.consume(n);
    if (fromServer) fromServer->apply(message);

    Incoming in;
    if (!tamiro::json::decode(message, in).ok() || in.header.messagePurpose != "commandRequest") continue;

    std::string out;
    std::unique_ptr<tamiro::test::GameStream> nextTo, nextFrom;
    const std::string& line = in.body.commandLine;
    if (line == "getlocalplayername") {
      out = bench::commandResponse(in.header.requestId,
                     R"({"localplayername":)" + tamiro::json::quote(kPlayerName) + R"(,"statusCode":0})");
    } else if (line.starts_with("enableencryption ")) {
      // mcpews pads its base64 texts, which the shared key answer does not read; padding adds
      // nothing to the bytes, so it goes.
      std::string unpadded = line;
      std::erase(unpadded, '=');
      auto answer = tamiro::test::answerEnableEncryption(unpadded);
      if (!answer) {
        std::fprintf(stderr, "game_peer: %s\n", answer.error().text.c_str());
        return 1;
      }
      out = bench::commandResponse(in.header.requestId, answer->body);
      nextTo = std::move(answer->toProgram);
      nextFrom = std::move(answer->fromProgram);
    } else {
      out = bench::commandResponse(in.header.requestId, bench::kOkBody);
    }

    if (toServer) toServer->apply(out);
    ws.binary(binary && toServer != nullptr);
    ws.write(asio::buffer(out), ec);
    if (ec) return 0;
    // The response to "enableencryption" itself travels in the clear; the streams start after it.
    if (nextTo) {
      toServer = std::move(nextTo);
      fromServer = std::move(nextFrom);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [--encrypted] [--binary]\n", argv[0]);
    return 2;
  }
  bool encrypted = false, binary = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--encrypted") encrypted = true;
    else if (a == "--binary") binary = true;
    else {
      std::fprintf(stderr, "game_peer: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  return run(static_cast<unsigned short>(std::stoi(argv[1])), encrypted, binary);
}
