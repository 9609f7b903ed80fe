// The game's message envelope: what the program writes (header and body, members in byte order
// of their names) and how an incoming message is read (header fields and the exact body text).
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tamiro {

inline constexpr std::string_view kPurposeCommandRequest = "commandRequest";
inline constexpr std::string_view kPurposeCommandResponse = "commandResponse";
inline constexpr std::string_view kPurposeError = "error";
inline constexpr std::string_view kPurposeEvent = "event";
inline constexpr std::string_view kPurposeSubscribe = "subscribe";

struct PacketHeader {
  std::string requestId;
  std::string messagePurpose;
  std::string eventName;
  template <class V> void fields(V& v) {
    v("requestId", requestId);
    v("messagePurpose", messagePurpose);
    v("eventName", eventName);
  }
};

struct Packet {
  PacketHeader header;
  json::Raw body;  // the exact JSON text of "body"; empty when absent
  template <class V> void fields(V& v) {
    v("header", header);
    v("body", body);
  }
};

Result<Packet> decodePacket(std::string_view text);

// {"body":BODY,"header":{"messagePurpose":…,"messageType":"commandRequest","requestId":…,"version":1}}
std::string encodeEnvelope(std::string_view purpose, std::string_view id, std::string_view bodyJson);

// {"commandLine":…,"origin":{"type":"player"},"version":1}
std::string commandBody(std::string_view line);

// What the log may show of a command line: its first word, or its first two for "scriptevent ".
std::string commandWords(std::string_view line);
std::string firstWord(std::string_view line);

}  // namespace tamiro
