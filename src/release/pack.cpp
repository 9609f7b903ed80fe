#include "release/pack.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "release/check.hpp"
#include "release/signing_key.hpp"
#include "update/archive.hpp"
#include "update/download.hpp"
#include "update/release.hpp"
#include "update/stage.hpp"
#include "update/version.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace tamiro::release {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAddonArchive = "Tamiro-Bedrock.mcaddon";
constexpr std::string_view kAddonArchiveSource = "dist/Tamiro-Bedrock.mcaddon";
constexpr std::string_view kAddonPrefix = "addon/";
// Allowed at the top, but not documents: programs this build does not make.
constexpr std::string_view kOtherProgram = "tamiro-native.exe";
constexpr unsigned kOutDirMode = 0755;
constexpr unsigned kManifestMode = 0644;  // published as it is
constexpr zip_uint32_t kUnixModeShift = 16;
constexpr zip_int64_t kToEnd = -1;  // zip_source_file's length for "the whole file"
constexpr zip_uint32_t kEntryFileMode = S_IFREG | 0644;
constexpr zip_uint32_t kEntryExecutableMode = S_IFREG | 0755;

// One file of the archive: its name there and where it comes from.
struct Input {
  std::string name;
  std::string source;
  std::uint64_t size = 0;
};

Error about(const std::string& what, const Error& e) {
  return Error(what + ": " + e.text);
}

// A regular file by `path` (a symbolic link to one counts), with its size.
Result<std::uint64_t> regularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fs::errnoError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

// Every file below `dir`, named `prefix` + its relative path, in name order so that the same
// tree always packs the same way. Symbolic links are refused: the archive holds what the
// folder shows, not what a link happens to point at.
Status collectTree(const std::string& dir, const std::string& prefix, std::vector<Input>& out) {
  std::error_code ec;
  std::vector<Input> found;
  stdfs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return Error(dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path& path = it->path();
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (stdfs::is_symlink(status))
      return Error(path.string() + ": a symbolic link; the archive holds regular files only");
    if (stdfs::is_directory(status)) continue;
    auto size = regularFileSize(path.string());
    if (!size) return size.error();
    found.push_back({prefix + path.lexically_relative(dir).generic_string(), path.string(), *size});
  }
  if (ec) return Error(dir + ": " + ec.message());
  std::sort(found.begin(), found.end(),
            [](const Input& a, const Input& b) { return a.name < b.name; });
  out.insert(out.end(), found.begin(), found.end());
  return {};
}

Result<std::vector<Input>> collectInputs(const PackOptions& o) {
  std::vector<Input> inputs;
  auto binarySize = regularFileSize(o.binary);
  if (!binarySize) return binarySize.error();
  inputs.push_back({kUpdateExecutable, o.binary, *binarySize});

  for (std::string_view folder : updatePackFolders()) {
    // "addon/behavior_pack/" is the add-on folder's behavior_pack/.
    const std::string inside(folder.substr(kAddonPrefix.size()));
    if (auto s = collectTree(fs::join(o.addonDir, inside), std::string(folder), inputs); !s)
      return s.error();
  }

  const std::string addonArchive = fs::join(o.addonDir, std::string(kAddonArchiveSource));
  auto addonSize = regularFileSize(addonArchive);
  if (!addonSize)
    return Error(addonSize.error().text +
                 " (build it: cd addon && npm ci && node tools/build.mjs)");
  inputs.push_back({std::string(kAddonArchive), addonArchive, *addonSize});

  for (std::string_view name : updateTopLevelNames()) {
    if (name == kUpdateExecutable || name == kAddonArchive || name == kOtherProgram) continue;
    const std::string path = fs::join(o.docsDir, std::string(name));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // documents go along only as they exist
    auto size = regularFileSize(path);
    if (!size) return size.error();
    inputs.push_back({std::string(name), path, *size});
  }
  return inputs;
}

// The program's archive rules, applied to what is about to be packed.
Status checkInputs(const std::vector<Input>& inputs) {
  if (inputs.size() > kMaxUpdateEntries) return Error(kTooManyUpdateFiles);
  UpdateContents contents;
  for (const Input& in : inputs)
    if (auto s = contents.add(in.name, in.size, false); !s) return about(in.source, s.error());
  return contents.complete();
}

Status writeArchive(const std::string& path, const std::vector<Input>& inputs) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    Error err(path + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }
  auto fail = [&](const std::string& what) {
    Error err(what + ": " + zip_strerror(za));
    zip_discard(za);
    return err;
  };
  for (const Input& in : inputs) {
    // The length checked above is the length packed, even if the file grows meanwhile; a
    // length of 0 would mean "to the end".
    zip_source_t* src = zip_source_file(
        za, in.source.c_str(), 0, in.size == 0 ? kToEnd : static_cast<zip_int64_t>(in.size));
    if (src == nullptr) return fail(in.source);
    const zip_int64_t index = zip_file_add(za, in.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail(in.source);
    }
    const zip_uint32_t mode = in.name == kUpdateExecutable ? kEntryExecutableMode : kEntryFileMode;
    if (zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         mode << kUnixModeShift) != 0)
      return fail(in.source);
  }
  if (zip_close(za) != 0) return fail(path);
  return {};
}

Result<std::string> signedManifest(const SigningKey& key, const std::string& version,
                                   const std::string& url, const std::string& sha256) {
  Release record;
  record.version = version;
  record.files[kUpdatePlatform] = ReleaseFile{url, sha256};
  const std::string payload = json::encode(record);
  auto signature = key.sign(payload);
  if (!signature) return signature.error();
  return sealRelease(payload, *signature);
}

}  // namespace

std::string archiveName(const std::string& version) {
  return "tamiro-native-" + version + "-" + kUpdatePlatform + ".zip";
}

Result<PackedRelease> packRelease(const PackOptions& o) {
  if (auto v = versionNumbers(o.version); !v) return about("version " + o.version, v.error());
  std::string url = o.urlBase;
  if (!url.ends_with('/')) url += '/';
  url += archiveName(o.version);
  if (auto s = checkUpdateURL(url); !s) return about("url " + url, s.error());
  auto key = SigningKey::load(o.keyPath);
  if (!key) return key.error();

  auto inputs = collectInputs(o);
  if (!inputs) return inputs.error();
  if (auto s = checkInputs(*inputs); !s) return s.error();

  if (auto s = fs::makeDirs(o.outDir, kOutDirMode); !s) return s.error();
  PackedRelease out;
  out.archivePath = fs::join(o.outDir, archiveName(o.version));
  out.manifestPath = fs::join(o.outDir, kManifestFile);
  out.url = url;
  out.files = inputs->size();
  if (auto s = writeArchive(out.archivePath, *inputs); !s) return s.error();

  auto archive = fs::readFile(out.archivePath);
  if (!archive) return archive.error();
  if (archive->size() > kMaxArchiveBytes) {
    ::unlink(out.archivePath.c_str());
    return about(out.archivePath, Error(kUpdateTooBig));
  }
  out.sha256 = sha256Hex(*archive);
  auto manifest = signedManifest(*key, o.version, url, out.sha256);
  if (!manifest) return manifest.error();
  if (auto s = fs::writeFile(out.manifestPath, *manifest, kManifestMode, false); !s)
    return s.error();

  // What was written is what the program will read: check it the way the program does.
  if (auto r = checkRelease(*manifest, key->publicKeyBase64(), *archive); !r) {
    ::unlink(out.archivePath.c_str());
    ::unlink(out.manifestPath.c_str());
    return about("the packed release fails the program's checks", r.error());
  }
  return out;
}

}  // namespace tamiro::release
