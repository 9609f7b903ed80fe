// The update archive: which entry names may be unpacked, and unpacking a ZIP archive held in
// memory into a directory under those rules and size limits. Runs on the caller's thread and
// blocks it on file writes only.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro {

inline constexpr std::uint64_t kMaxUpdateEntries = 2000;  // directory entries included
inline constexpr std::uint64_t kMaxUpdateFileSize = 128ull * 1024 * 1024;    // declared, one file
inline constexpr std::uint64_t kMaxUpdateTotalSize = 256ull * 1024 * 1024;   // declared, all files
inline constexpr std::uint64_t kMaxUpdateFileCopy = kMaxUpdateFileSize + 1;  // bytes written

// What an update writes is the user's alone: folders and files alike.
inline constexpr unsigned kUpdateDirMode = 0700;
inline constexpr unsigned kUpdateFileMode = 0600;

// The name of the executable, the one unpacked file made executable (0700).
inline constexpr const char* kUpdateExecutable = "tamiro-native-linux";

inline constexpr const char* kTooManyUpdateFiles = "too many update files";
inline constexpr const char* kUpdateTooLarge = "unpacked update too large";

// True when an archive entry name may be unpacked: a clean, local, relative "/" path without
// "\" or ":" that does not begin with ".", and either lies below addon/behavior_pack/ or
// addon/resource_pack/ or is one of the program's few top-level file names (letter case
// counts).
bool updatePath(std::string_view name);

// The file names allowed at the top of the archive, besides the two pack folders.
std::span<const std::string_view> updateTopLevelNames();
// The folders below which any file is allowed, each ending in "/".
std::span<const std::string_view> updatePackFolders();

// The rules on the archive's file entries as a whole, fed one file entry at a time in archive
// order (directory entries are not fed): the name test, no symbolic link, no name repeated
// apart from letter case, and the declared sizes. Both the unpacker and the release tool use
// it, so that a release that packs is one that stages.
class UpdateContents {
 public:
  // "unexpected update file <quoted name>" or "unpacked update too large".
  Status add(std::string_view name, std::uint64_t declaredSize, bool symlink);
  // After the last entry: "update missing <name>" for the first required file not seen.
  Status complete() const;

 private:
  std::set<std::string> seen_;  // names in lower case
  std::uint64_t total_ = 0;
};

// Unpacks the ZIP archive `data` into the existing directory `dir`: directory entries are
// skipped; any other entry must pass `updatePath`, be no symbolic link and not repeat an earlier
// name apart from letter case ("unexpected update file <quoted name>"). Files are created new
// with mode 0600 (parents 0700). The archive must hold tamiro-native-linux (then made 0700) and
// both pack manifests ("update missing <name>"). Archive and file-system errors are returned
// as their libraries give them; files already written stay for the caller to remove.
Status unpackUpdate(std::string_view data, const std::string& dir);

}  // namespace tamiro
