// A multipart/form-data body (RFC 7578) built in memory, laid out the way common HTTP clients
// write it: each part opens with "--<boundary>", its headers in name order and an empty line;
// parts are separated by CRLF; the body ends with "--<boundary>--" and CRLF.
//
// Plain value: no locking, no blocking; one thread builds one form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamiro {

// Random bytes behind a fresh boundary; written as twice as many lower-case hex digits.
inline constexpr std::size_t kBoundaryRandomBytes = 30;

class MultipartForm {
 public:
  // A fresh random boundary for every form.
  MultipartForm();
  // A given boundary, for callers that need a fixed one; it must be valid as it stands.
  explicit MultipartForm(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>".
  std::string contentType() const;

  // A plain form field.
  void field(std::string_view name, std::string_view value);
  // A file part with Content-Type "application/octet-stream"; `content` is copied unchanged.
  void file(std::string_view name, std::string_view fileName, std::string_view content);

  // Writes the closing boundary and hands over the body; the form is spent afterwards.
  std::string finish() &&;

 private:
  void openPart(std::string_view disposition, std::string_view contentType);

  std::string boundary_;
  std::string body_;
  bool anyPart_ = false;
};

}  // namespace tamiro
