#include "services/event_stream.hpp"

namespace tamiro {
namespace {

constexpr const char* kLineTooLong = "event stream: a line or an event over 1 MiB";
constexpr std::string_view kDataField = "data";

}  // namespace

Status EventStreamParser::feed(std::string_view bytes, std::vector<std::string>& events) {
  if (failed_) return Error(kLineTooLong);
  std::size_t at = 0;
  if (afterCR_ && !bytes.empty()) {
    afterCR_ = false;
    if (bytes.front() == '\n') at = 1;
  }
  while (at < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", at);
    const std::string_view piece = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (partial_.size() + piece.size() > maxLine_) {
      failed_ = true;
      partial_.clear();
      data_.clear();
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
    if (hasData_) events.push_back(std::move(data_));
    data_.clear();
    hasData_ = false;
    return {};
  }
  if (text.front() == ':') return {};
  const std::size_t colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  if (field != kDataField) return {};
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // The event's data is bounded like a line, so that many short data lines cannot grow it.
  if (data_.size() + value.size() + 1 > maxLine_) {
    failed_ = true;
    data_.clear();
    return Error(kLineTooLong);
  }
  if (hasData_) data_ += '\n';
  data_.append(value);
  hasData_ = true;
  return {};
}

}  // namespace tamiro
