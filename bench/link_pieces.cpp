// The pure pieces on the link's hot paths, without a network: every command is encoded into an
// envelope, every incoming message decoded, every event goes through the chat-event handler on
// the reader task, and every bridge request is encoded (and chunked when long).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "bridge/world_request.hpp"
#include "link/envelope.hpp"
#include "link/session.hpp"
#include "support/session_probe.hpp"
#include "util/json.hpp"

namespace {

using namespace tamiro;

constexpr std::string_view kId = "5f0c2a8e-41d7-9b3e-a6c4-7d2e9f1b8a30";
constexpr std::string_view kBridgeLine =
    R"(scriptevent tamiro:bridge {"args":{},"id":"5f0c2a8e-41d7-9b3e-a6c4-7d2e9f1b8a30","op":"context","player":"Steve","world_id":""})";

std::string chatEvent(std::string_view message, std::string_view sender) {
  return R"({"body":{"message":)" + json::quote(message) + R"(,"receiver":"","sender":)" + json::quote(sender) +
         R"(,"type":"chat"},"header":{"eventName":"PlayerMessage","messagePurpose":"event","requestId":"00000000-0000-0000-0000-000000000000","version":1}})";
}

void BM_EncodeCommandEnvelope(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encodeEnvelope(kPurposeCommandRequest, kId, commandBody(kBridgeLine)));
}
BENCHMARK(BM_EncodeCommandEnvelope);

void BM_DecodeCommandResponse(benchmark::State& state) {
  const std::string message =
      R"({"body":{"statusCode":0,"statusMessage":"ok"},"header":{"messagePurpose":"commandResponse","requestId":"5f0c2a8e-41d7-9b3e-a6c4-7d2e9f1b8a30","version":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(decodePacket(message));
}
BENCHMARK(BM_DecodeCommandResponse);

// A session with no connection behind it and its companion, as the handler's own tests make
// them; the loop never runs.
struct OfflineSession {
  boost::asio::io_context ioc;
  App app;
  std::shared_ptr<Session> session = std::make_shared<Session>(Session::Stream(ioc), "");
  std::shared_ptr<Companion> companion = std::make_shared<Companion>(session, app.dialogue());
  OfflineSession() {
    session->start(companion->handlers());
    SessionProbe::setPlayerName(*session, "Steve");
  }
  ~OfflineSession() {
    session->cancel();  // lets the companion go
    ioc.run_for(std::chrono::seconds(1));
  }
};

// Decode plus handler, as the reader task runs them, for the three kinds of chat line.
void BM_ChatEventQuestion(benchmark::State& state) {
  OfflineSession s;
  const std::string message = chatEvent("Тамиро, построй мне, пожалуйста, домик из дуба возле озера!", "Steve");
  for (auto _ : state) {
    SessionProbe::hear(*s.session, *decodePacket(message));
    benchmark::DoNotOptimize(s.companion->questions().tryPop());  // keeps the queue from filling
  }
}
BENCHMARK(BM_ChatEventQuestion);

void BM_ChatEventOtherPlayer(benchmark::State& state) {
  OfflineSession s;
  const std::string message = chatEvent("кто-нибудь видел, куда ушёл мой волк?", "Alex");
  for (auto _ : state) SessionProbe::hear(*s.session, *decodePacket(message));
}
BENCHMARK(BM_ChatEventOtherPlayer);

// The reply goes to the bridge, which reads its id and looks for the request.
void BM_ChatEventAddonReply(benchmark::State& state) {
  OfflineSession s;
  const std::string message = chatEvent(
      R"([tamiro-rpc]{"id":"5f0c2a8e-41d7-9b3e-a6c4-7d2e9f1b8a30","result":{"karma":3,"memory":{},"position":{"x":10,"y":64,"z":-5},"world_id":"world-1"}})",
      "Tamiro");
  for (auto _ : state) SessionProbe::hear(*s.session, *decodePacket(message));
}
BENCHMARK(BM_ChatEventAddonReply);

// Bridge requests: a short one (the world context, one command) and a long one (a build of
// `range(0)` blocks, sent as hex chunks).
boost::json::value buildArgs(std::int64_t blocks) {
  boost::json::array list;
  for (std::int64_t i = 0; i < blocks; ++i)
    list.push_back(boost::json::object{{"block", "minecraft:oak_planks"}, {"x", i % 8}, {"y", i / 64}, {"z", (i / 8) % 8}});
  return boost::json::object{{"blocks", std::move(list)}};
}

void BM_BridgeRequestShort(benchmark::State& state) {
  const boost::json::value args = boost::json::object();
  for (auto _ : state) {
    const std::string record = bridgeRecord(kId, "context", args, "Steve", "");
    benchmark::DoNotOptimize(bridgeCommands(record, kId, "Steve"));
  }
}
BENCHMARK(BM_BridgeRequestShort);

void BM_BridgeRequestChunked(benchmark::State& state) {
  const boost::json::value args = buildArgs(state.range(0));
  std::size_t bytes = 0, commands = 0;
  for (auto _ : state) {
    const std::string record = bridgeRecord(kId, "build", args, "Steve", "world-1");
    auto lines = bridgeCommands(record, kId, "Steve");
    bytes = record.size();
    commands = lines ? lines->size() : 0;
    benchmark::DoNotOptimize(lines);
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
  state.counters["commands"] = static_cast<double>(commands);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BridgeRequestChunked)->Arg(16)->Arg(200);

}  // namespace
