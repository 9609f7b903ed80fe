// Which chat lines are questions: `addressed` and `chatQuestion`.
//
// Attacker controls: the chat line, any bytes (other players' chat reaches the handler too,
// and the game passes invalid UTF-8 on). The first byte of the input chooses whether an
// address is required; the rest is the line.
// Must never happen: a crash or undefined behaviour (also on invalid UTF-8); a question that
// is not the end part of the line (it must be what the trimmed line ends with, never longer
// than the line, never empty); a command ("/…") or bracketed line ("[…") taken as a question;
// a required address that `addressed` would not have found.
#include <cstdint>
#include <string>

#include "dialogue/addressing.hpp"
#include "fuzz_util.hpp"
#include "util/unicode.hpp"

namespace {

using namespace tamiro;

void checkPart(const std::optional<std::string>& q, std::string_view line, std::string_view what) {
  if (!q) return;
  const std::string_view trimmed = unicode::trimSpace(line);
  fuzz::check(!q->empty(), what);
  fuzz::check(q->size() <= trimmed.size(), what);
  fuzz::check(trimmed.ends_with(*q), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool requireAddress = (data[0] & 1) != 0;
  const std::string_view line = fuzz::bytes(data + 1, size - 1);
  const std::string_view trimmed = unicode::trimSpace(line);

  const auto rest = addressed(line);
  checkPart(rest, line, "an address is followed by the question");
  if (rest) fuzz::check(rest->size() < trimmed.size(), "an address takes room");

  const auto question = chatQuestion(line, requireAddress);
  checkPart(question, line, "a question is the end of its line");
  if (question) {
    fuzz::check(trimmed.front() != '/' && trimmed.front() != '[', "commands are no questions");
    if (requireAddress) fuzz::check(question == rest, "a required address is the address");
    else fuzz::check(*question == (rest ? *rest : std::string(trimmed)), "the whole line or what follows the address");
  } else if (!requireAddress) {
    fuzz::check(trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '[',
                "without a required address every other line is a question");
  }
  (void)isListenWord(line);
  return 0;
}
