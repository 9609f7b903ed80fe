// What the stand-in game of the link benchmarks answers to a command: the peer sends it, and
// the round-trip driver needs its size to tell what encrypting a trip costs at the least.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace bench {

inline constexpr std::string_view kOkBody = R"({"statusCode":0,"statusMessage":"ok"})";

inline std::string commandResponse(std::string_view id, std::string_view body) {
  std::string out;
  out.reserve(body.size() + id.size() + 96);
  out += R"({"body":)";
  out += body;
  out += R"(,"header":{"messagePurpose":"commandResponse","requestId":)";
  tamiro::json::appendQuoted(out, id);
  out += R"(,"version":1}})";
  return out;
}

}  // namespace bench
