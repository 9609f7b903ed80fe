/*
 * Writes outgoing messages by plain appending, which fixes the member order, and reads incoming
 * ones through the packet's field list.
 */
#include "link/envelope.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Cuts the first word off `s` and returns it as a view into the same text; `s` keeps what follows,
// leading space included. Blank text gives an empty word and empties `s`.
std::string_view nextWord(std::string_view& s) {
  const auto start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  // For a word that runs to the end the search gives npos, which min turns into the remaining
  // length.
  const auto end = std::min(s.find_first_of(kSpace), s.size());
  const std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

}  // namespace

Result<Packet> decodePacket(std::string_view text) {
  Packet p;
  if (auto st = json::decode(text, p); !st) return st.error();
  return p;
}

// `bodyJson` is inserted as it stands, so it must already be valid JSON; purpose and id are quoted
// here.
std::string encodeEnvelope(std::string_view purpose, std::string_view id, std::string_view bodyJson) {
  std::string out;
  out.reserve(bodyJson.size() + purpose.size() + id.size() + 100);
  out += R"({"body":)";
  out += bodyJson;
  out += R"(,"header":{"messagePurpose":)";
  json::appendQuoted(out, purpose);
  out += R"(,"messageType":"commandRequest","requestId":)";
  json::appendQuoted(out, id);
  out += R"(,"version":1}})";
  return out;
}

std::string commandBody(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 64);
  out += R"({"commandLine":)";
  json::appendQuoted(out, line);
  out += R"(,"origin":{"type":"player"},"version":1})";
  return out;
}

std::string firstWord(std::string_view line) { return std::string(nextWord(line)); }

std::string commandWords(std::string_view line) {
  std::string_view rest = line;
  std::string words(nextWord(rest));
  // Tested on the raw line, so a leading space leaves just the first word. "scriptevent a:b {}"
  // gives "scriptevent a:b".
  if (line.starts_with("scriptevent ")) {
    words += ' ';
    words += nextWord(rest);
  }
  return words;
}

}  // namespace tamiro
