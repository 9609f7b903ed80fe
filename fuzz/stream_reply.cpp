// The streamed reply's reading: the event-stream parser and the reply joiner together, as the
// answer loop drives them.
//
// Attacker controls: every byte of a streamed reply (the model service, or anything between it
// and the program), and where the network cuts those bytes into reads. The input's first byte
// says how many cut points follow (two bytes each); the rest is the body.
// Must never happen: a crash or undefined behaviour; an event, a text or a list of calls that
// grows past its limit; a joined message (or the error) that depends on where the bytes were
// cut, read whole, at the cut points or byte by byte; text told as it came that is not the
// text the message keeps.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/streamed_reply.hpp"
#include "fuzz_util.hpp"
#include "services/event_stream.hpp"
#include "util/json.hpp"

namespace {

using namespace tamiro;

// Short lines, so that inputs of a few kilobytes reach the limit.
constexpr std::size_t kLine = 512;
// The most an event can carry: a line of data, or an error line written as a JSON string,
// whose escapes take at most six bytes for one.
constexpr std::size_t kMaxEvent = 6 * kLine + 16;
constexpr std::size_t kMaxCuts = 8;
// Byte by byte only for inputs this short, so that every run stays fast.
constexpr std::size_t kBytewiseUpTo = 4096;

// Reads the reads in order, as the answer loop does (stopping at an error or at [DONE]), and
// says how the reply ended: the error's text, or the message with whether it is whole.
std::string readReply(const std::vector<std::string_view>& reads, std::size_t inputSize) {
  EventStreamParser parser(kLine);
  StreamedReply reply;
  std::string told;
  for (const auto read : reads) {
    std::vector<std::string> events;
    const Status fed = parser.feed(read, events);
    for (const auto& e : events) {
      fuzz::check(e.size() <= kMaxEvent, "an event within its limit");
      auto text = reply.add(e);
      if (!text) return "error: " + text.error().text;
      told += *text;
      if (reply.done()) break;
    }
    if (reply.done()) break;
    if (!fed) return "error: " + fed.error().text;
  }
  auto message = reply.message();
  if (!message) return "error: " + message.error().text;
  fuzz::check(message->content == told, "the text told is the text kept");
  fuzz::check(message->content.size() <= inputSize, "the text within what came");
  fuzz::check(message->toolCalls.size() <= static_cast<std::size_t>(kMaxStreamedToolCalls), "calls within their limit");
  const Status finished = reply.finished();
  return json::encode(*message) + (finished ? std::string(" whole") : " " + finished.error().text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::bytes(data, size);
  if (input.empty()) return 0;
  const std::size_t cuts = static_cast<unsigned char>(input.front()) % (kMaxCuts + 1);
  input.remove_prefix(1);
  if (input.size() < 2 * cuts) return 0;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < cuts; ++i)
    at.push_back(static_cast<unsigned char>(input[2 * i]) << 8 | static_cast<unsigned char>(input[2 * i + 1]));
  const std::string_view body = input.substr(2 * cuts);

  const std::string whole = readReply({body}, body.size());

  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const std::size_t a : at) {
    const std::size_t to = body.empty() ? 0 : std::max(from, a % (body.size() + 1));
    pieces.push_back(body.substr(from, to - from));
    from = to;
  }
  pieces.push_back(body.substr(from));
  fuzz::check(readReply(pieces, body.size()) == whole, "the same reply when cut at the given points");

  if (body.size() <= kBytewiseUpTo) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    fuzz::check(readReply(bytes, body.size()) == whole, "the same reply when read byte by byte");
  }
  return 0;
}
