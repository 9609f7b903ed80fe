// The wake word in a transcript: `wakeQuestion`.
//
// Attacker controls: the transcript text (whatever the speech service returns, any bytes) and
// the configured custom name. The first byte of the input is the custom name's length, taken
// from the bytes after it; the rest is the transcript.
// Must never happen: a crash or undefined behaviour (also on invalid UTF-8 in either); a
// question that is not valid UTF-8; for a valid UTF-8 transcript, a question that is not its
// end part; a custom name that makes a found wake word disappear.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "util/unicode.hpp"
#include "voice/wake_word.hpp"

namespace {

using namespace tamiro;

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto d = unicode::decode(s);
    if (d.rune == unicode::kReplacement && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nameSize = std::min<std::size_t>(data[0], size - 1);
  const std::string_view custom = fuzz::bytes(data + 1, nameSize);
  const std::string_view text = fuzz::bytes(data + 1 + nameSize, size - 1 - nameSize);

  const auto question = wakeQuestion(text, custom);
  if (question) {
    fuzz::check(validUtf8(*question), "a question is valid UTF-8");
    if (validUtf8(text)) fuzz::check(text.ends_with(*question), "a question is the end of its transcript");
  }
  if (wakeQuestion(text, "")) fuzz::check(question.has_value(), "a custom name only adds a wake word");
  return 0;
}
