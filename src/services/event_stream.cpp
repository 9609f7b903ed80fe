/*
 * Turns a server-sent event stream, arriving in pieces of any size, into one string per event.
 * `feed` cuts the bytes into lines and keeps an unfinished one in `partial_`; `line` collects
 * fields through `append` until a blank line makes `dispatch` push the event. Going over the size
 * limit sets `failed_`, and later calls of `feed` then fail at once.
 */
#include "services/event_stream.hpp"

#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr const char* kLineTooLong = "event stream: a line or an event over 1 MiB";
constexpr std::string_view kDataField = "data";
constexpr std::string_view kErrorField = "error";
constexpr std::string_view kEventField = "event";
constexpr std::string_view kErrorType = "error";

// {"error":…} around what an error event carried: JSON as it stands (unchanged when it is such
// a chunk already), anything else as a string.
std::string errorChunk(std::string payload) {
  // {"error":1} stays as it is, {"code":1} becomes {"error":{"code":1}}, and the bare word busy
  // becomes {"error":"busy"}.
  if (auto parsed = json::parse(payload)) {
    if (const auto* o = parsed->if_object(); o != nullptr && o->contains(kErrorField)) return payload;
    return "{\"error\":" + payload + "}";
  }
  return "{\"error\":" + json::quote(payload) + "}";
}

}  // namespace

Status EventStreamParser::feed(std::string_view bytes, std::vector<std::string>& events) {
  if (failed_) return Error(kLineTooLong);
  std::size_t at = 0;
  // The last piece ended in CR, so a leading LF belongs to that same line end. Taken as a blank
  // line, it would dispatch the event too early.
  if (afterCR_ && !bytes.empty()) {
    afterCR_ = false;
    if (bytes.front() == '\n') at = 1;
  }
  while (at < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", at);
    const std::string_view piece = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Tested before anything is copied and with the kept part included, so splitting a line over
    // several calls does not raise its limit.
    if (partial_.size() + piece.size() > maxLine_) {
      failed_ = true;
      partial_.clear();
      data_.clear();
      error_.clear();
      return Error(kLineTooLong);
    }
    if (end == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    Status st;
    if (partial_.empty()) {
      st = line(piece, events);
    } else {
      partial_.append(piece);
      // `line` gets a view of `partial_`, so it is cleared only afterwards.
      st = line(partial_, events);
      partial_.clear();
    }
    if (!st) return st;
    at = end + 1;
    if (bytes[end] == '\r') {
      if (at == bytes.size()) afterCR_ = true;
      else if (bytes[at] == '\n') ++at;
    }
  }
  return {};
}

Status EventStreamParser::line(std::string_view text, std::vector<std::string>& events) {
  if (text.empty()) {
    dispatch(events);
    return {};
  }
  if (text.front() == ':') return {};
  // Without a colon the whole line is the field name and its value is empty.
  const std::size_t colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // Only one space goes: "data:  x" gives " x".
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == kDataField) return append(data_, hasData_, value);
  if (field == kErrorField) return append(error_, hasError_, value);
  if (field == kEventField) errorType_ = value == kErrorType;
  return {};
}

Status EventStreamParser::append(std::string& to, bool& has, std::string_view value) {
  // The event's fields are bounded like a line, so that many short lines cannot grow it.
  if (data_.size() + error_.size() + value.size() + 1 > maxLine_) {
    failed_ = true;
    data_.clear();
    error_.clear();
    return Error(kLineTooLong);
  }
  // `has` rather than emptiness decides, so an empty data line followed by "a" gives "\na".
  if (has) to += '\n';
  to.append(value);
  has = true;
  return {};
}

void EventStreamParser::dispatch(std::vector<std::string>& events) {
  // An error field wins and any data beside it is dropped; an event with neither pushes nothing.
  if (hasError_) events.push_back(errorChunk(std::move(error_)));
  else if (hasData_ && errorType_) events.push_back(errorChunk(std::move(data_)));
  else if (hasData_) events.push_back(std::move(data_));
  data_.clear();
  error_.clear();
  hasData_ = hasError_ = errorType_ = false;
}

}  // namespace tamiro
