#include "services/multipart.hpp"

#include <utility>

#include "util/encoding.hpp"
#include "util/ids.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kDash = "--";
constexpr std::string_view kFileContentType = "application/octet-stream";
// Room for one part's boundary line and headers and for the closing boundary, so that a large
// file part is copied into the body once.
constexpr std::size_t kFramingRoom = 512;

// Field and file names go inside double quotes; a backslash or quote in them is escaped.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

MultipartForm::MultipartForm() : boundary_(hexLower(randomBytes(kBoundaryRandomBytes))) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartForm::openPart(std::string_view disposition, std::string_view contentType) {
  // The CRLF before a boundary belongs to the boundary, so the first part has none.
  if (anyPart_) body_ += kCRLF;
  anyPart_ = true;
  body_ += kDash;
  body_ += boundary_;
  body_ += kCRLF;
  body_ += "Content-Disposition: ";
  body_ += disposition;
  body_ += kCRLF;
  if (!contentType.empty()) {
    body_ += "Content-Type: ";
    body_ += contentType;
    body_ += kCRLF;
  }
  body_ += kCRLF;
}

void MultipartForm::field(std::string_view name, std::string_view value) {
  openPart("form-data; name=" + quoted(name), {});
  body_ += value;
}

void MultipartForm::file(std::string_view name, std::string_view fileName,
                         std::string_view content) {
  body_.reserve(body_.size() + content.size() + kFramingRoom);
  openPart("form-data; name=" + quoted(name) + "; filename=" + quoted(fileName), kFileContentType);
  body_ += content;
}

std::string MultipartForm::finish() && {
  // The closing boundary takes its leading CRLF even when there was no part at all.
  body_ += kCRLF;
  body_ += kDash;
  body_ += boundary_;
  body_ += kDash;
  body_ += kCRLF;
  return std::move(body_);
}

}  // namespace tamiro
