// The history loader: `loadHistory` on a file of any content.
//
// Attacker controls: the whole content of a history file (anything that can write into the
// program's folder, or a file left half-written by another program).
// Must never happen: a crash or undefined behaviour; messages that do not encode as JSON which
// reads back without a fault and settles after one pass; trimming that keeps more than
// kHistoryShown messages.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "dialogue/history.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamiro;
  static const fuzz::ScratchDir dir("history");
  static const std::string path = (dir.path() / "history.json").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::check(out.good(), "the input is written");
  }

  const std::vector<Message> messages = loadHistory(path);
  fuzz::check(trimHistory(messages).size() <= kHistoryShown, "trimming keeps the shown ones");

  const std::string first = json::encode(messages);
  std::vector<Message> again;
  fuzz::check(json::decode(first, again).ok(), "loaded messages encode as JSON");
  const std::string second = json::encode(again);
  std::vector<Message> third;
  fuzz::check(json::decode(second, third).ok() && third == again, "the history settles");
  return 0;
}
