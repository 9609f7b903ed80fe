/*
 * Reads a pack's identity from its manifest and supplies the helpers that compare and print it.
 * The structs below name just the JSON keys wanted, and json::decode fills them through their
 * `fields` templates.
 */
#include "addon_install/manifest.hpp"

#include <algorithm>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace tamiro::addon_install {
namespace {

struct Header {
  std::string uuid;
  std::vector<std::int64_t> version;
  template <class V>
  void fields(V& v) {
    v("uuid", uuid);
    v("version", version);
  }
};

struct Manifest {
  Header header;
  template <class V>
  void fields(V& v) {
    v("header", header);
  }
};

// Folds A to Z only, whatever the locale; digits and hyphens pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string versionText(const std::vector<std::int64_t>& version) {
  std::string out;
  for (const auto part : version) {
    // The dot goes before each part but the first: [1, 20, 0] grows as "1", "1.20", "1.20.0".
    if (!out.empty()) out += '.';
    out += std::to_string(part);
  }
  return out;
}

Result<std::string> readJsonText(const std::string& path) {
  auto text = fs::readFile(path);
  if (text && text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  return text;
}

bool sameUuid(const std::string& a, const std::string& b) {
  // Passing both ends makes uuids of different length unequal instead of reading past the shorter.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

Result<PackId> readManifest(const std::string& packDir) {
  const std::string path = fs::join(packDir, "manifest.json");
  auto text = readJsonText(path);
  if (!text) return text.error();
  Manifest m;
  if (auto decoded = json::decode(*text, m); !decoded)
    return Error(path + ": " + decoded.error().text);
  // An empty uuid must not get through: sameUuid finds two empty ones equal.
  if (m.header.uuid.empty() || m.header.version.empty())
    return Error(path + ": no header.uuid or header.version");
  return PackId{std::move(m.header.uuid), std::move(m.header.version)};
}

}  // namespace tamiro::addon_install
