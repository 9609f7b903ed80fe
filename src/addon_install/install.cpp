#include "addon_install/install.hpp"

#include <sys/stat.h>

#include <memory>

#include "util/fs.hpp"

namespace tamiro::addon_install {
namespace {

constexpr unsigned kDirMode = 0755;
// The folder name of a first install; another pack already holding it gets "Tamiro 2" etc.
constexpr const char* kFolderName = "Tamiro";

// One pack on its way into the game.
struct Staged {
  const char* packsFolder;  // behavior_packs or resource_packs
  const std::vector<InstalledPack>* installed;
  std::unique_ptr<fs::TempDir> copy;
};

Result<std::unique_ptr<fs::TempDir>> stage(const std::string& parent, const std::string& pack) {
  if (auto s = fs::makeDirs(parent, kDirMode); !s) return s.error();
  auto copy = fs::TempDir::make(parent, kTempPrefix);
  if (!copy) return copy.error();
  if (auto s = fs::copyTree(pack, (*copy)->path()); !s) return s.error();
  if (::chmod((*copy)->path().c_str(), kDirMode) != 0)
    return fs::errnoError("chmod", (*copy)->path());
  return std::move(*copy);
}

std::string freshFolder(const std::string& parent) {
  std::string name = kFolderName;
  for (int n = 2; fs::exists(fs::join(parent, name)); ++n)
    name = std::string(kFolderName) + " " + std::to_string(n);
  return name;
}

// Where a replacement left the pack it replaced.
struct OldPack {
  // Moved aside to make room and still there; empty when it went with the staged copy's folder
  // or was removed.
  std::string aside;
  // Why it is still aside although the replacement failed; empty when it was put back.
  std::string stranded;
};

// Puts the staged copy at `target`. An existing target is swapped with the copy in one step,
// so the copy's folder then holds the old pack and goes when it does. Where the file system
// cannot swap, the old pack is moved aside first and back again if the copy cannot follow.
Status replace(fs::TempDir& copy, const std::string& target, bool exists, OldPack& old) {
  if (!exists) return fs::rename(copy.path(), target);
  if (fs::exchange(copy.path(), target)) return {};
  const std::string aside = copy.path() + ".old";
  if (auto s = fs::rename(target, aside); !s) return s;
  old.aside = aside;
  if (auto s = fs::rename(copy.path(), target); !s) {
    if (auto back = fs::rename(aside, target); !back) {
      old.stranded = back.error().text;
    } else {
      old.aside.clear();
    }
    return s;
  }
  if (fs::removeTree(aside)) old.aside.clear();
  return {};
}

// What is true after the pack at `index` (0 the behaviour pack, 1 the resource pack) could not
// take its place.
std::string afterFailedReplace(int index, const OldPack& old) {
  if (old.stranded.empty()) {
    return index == 0 ? "Nothing was changed."
                      : "Only the behaviour pack was replaced; run `tamiro-addon install` again.";
  }
  return std::string(index == 0 ? "The old behaviour pack could not be put back: "
                                : "Only the behaviour pack was replaced, and the old resource pack "
                                  "could not be put back: ") +
         old.stranded + "\nIt is now in " + old.aside + "; run `tamiro-addon install` again.";
}

}  // namespace

Result<InstallReport> install(const std::string& gameDir, const CarriedPacks& carried,
                              const GameState& before) {
  Staged staged[] = {{kBehaviorPacks, &before.behavior, nullptr},
                     {kResourcePacks, &before.resource, nullptr}};
  const std::string packs[] = {fs::join(carried.dir, kBehaviorPack),
                               fs::join(carried.dir, kResourcePack)};
  for (int i = 0; i < 2; ++i) {
    const std::string parent = fs::join(gameDir, staged[i].packsFolder);
    auto copy = stage(parent, packs[i]);
    if (!copy)
      return Error("Could not write into " + parent + ": " + copy.error().text +
                   "\nNothing was changed. The game's folders must be writable by you.");
    staged[i].copy = std::move(*copy);
  }

  InstallReport report;
  PackInstall* results[] = {&report.behavior, &report.resource};
  std::vector<std::string> oldPacksAside;
  for (int i = 0; i < 2; ++i) {
    const std::string parent = fs::join(gameDir, staged[i].packsFolder);
    const auto& installed = *staged[i].installed;
    const std::string folder = installed.empty() ? freshFolder(parent) : installed[0].folder;
    OldPack old;
    if (auto s = replace(*staged[i].copy, fs::join(parent, folder), !installed.empty(), old); !s)
      return Error(s.error().text + "\n" + afterFailedReplace(i, old));
    if (!old.aside.empty()) oldPacksAside.push_back(old.aside);
    results[i]->folder = fs::join(staged[i].packsFolder, folder);
    if (!installed.empty()) results[i]->replaced = installed[0].id.version;
    for (std::size_t k = 1; k < installed.size(); ++k)
      report.removed.push_back(fs::join(staged[i].packsFolder, installed[k].folder));
  }
  // The new pack is in place whether or not the old one's removal works, so that failure is
  // told as the others here, once both packs are in.
  for (const auto& aside : oldPacksAside)
    if (auto s = fs::removeTree(aside); !s) return Error("Tamiro is installed, but " + s.error().text);
  report.removed.insert(report.removed.end(), before.leftovers.begin(), before.leftovers.end());
  for (const auto& stray : report.removed)
    if (auto s = fs::removeTree(fs::join(gameDir, stray)); !s)
      return Error("Tamiro is installed, but " + s.error().text);
  return report;
}

}  // namespace tamiro::addon_install
