/*
 * Turns the arguments of `tamiro-addon` into an exit status and the texts for output and errors,
 * which are returned rather than printed here. A request passes through argument parsing, then one
 * look at the carried packs, the game's folder and what is installed there, and then either the
 * status report or the install. Both commands work from that single look, so what the install
 * prints about worlds describes them as they were before it ran. A failure on the way ends the
 * command with its error text alone.
 */
#include "addon_install/commands.hpp"

#include <map>
#include <optional>

#include "addon_install/carried_packs.hpp"
#include "addon_install/game_dir.hpp"
#include "addon_install/install.hpp"
#include "addon_install/survey.hpp"

namespace tamiro::addon_install {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  tamiro-addon install [--game-dir DIR] [--packs DIR]\n"
    "  tamiro-addon status  [--game-dir DIR] [--packs DIR]\n"
    "\n"
    "install   copies Tamiro's behaviour and resource packs into the game's data folder,\n"
    "          replacing an installed Tamiro; other packs and the worlds stay as they are\n"
    "status    where the game's data is, the Tamiro version installed there, the worlds\n"
    "          that have it active; exit status 0 only when the installed version is the\n"
    "          one this program carries\n"
    "\n"
    "--game-dir DIR  the game's com.mojang folder (or the launcher's data folder holding\n"
    "                games/com.mojang); default: the first of the launcher's usual places\n"
    "--packs DIR     the folder holding behavior_pack/ and resource_pack/ to install\n";

// The command's steps after an install; the address is the service's default `listen`.
constexpr const char* kNextSteps =
    "\nNext:\n"
    "  1. In Minecraft (restart it if it is open), edit the world: Behavior Packs → Available\n"
    "     → Тамиро → Activate, and turn Activate Cheats on.\n"
    "  2. With tamiro-native running, open the world and type in chat (the port is the one of\n"
    "     your `listen` setting):\n"
    "       /connect 127.0.0.1:8765/ws\n";

// Flags are keyed by their full spelling, dashes included, as `flag` looks them up.
struct CommandLine {
  std::string command;
  std::map<std::string, std::string> flags;
};

// Gives nothing on a fault, with the reason added to `err`; with no arguments at all `err` stays
// as it was, so the caller shows just the usage. The command word is taken as it is and checked by
// `runCommand`.
std::optional<CommandLine> parse(const std::vector<std::string>& args, std::string& err) {
  if (args.empty()) return std::nullopt;
  CommandLine line{args[0], {}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--game-dir" && arg != "--packs") {
      err += "tamiro-addon: unknown argument " + arg + "\n";
      return std::nullopt;
    }
    // A flag given twice is refused with the same message as one at the end without its value.
    if (i + 1 >= args.size() || line.flags.contains(arg)) {
      err += "tamiro-addon: " + arg + " needs one value\n";
      return std::nullopt;
    }
    // Steps over the value as well: for `status --packs p`, i goes from 1 to 2 here and the loop
    // then ends at 3. The value is not examined, so one that looks like a flag is still taken as
    // the value.
    line.flags[arg] = args[++i];
  }
  return line;
}

// An absent flag and one given an empty value both come back empty, so `--packs ""` means the
// usual places.
std::string flag(const CommandLine& line, const std::string& name) {
  const auto it = line.flags.find(name);
  return it == line.flags.end() ? std::string() : it->second;
}

// Decides both the exit status of `status` and the wording of `describeVersion`, so the two agree.
// The fault list has to be tested first, since reading resource[0] rests on it being empty.
bool isCurrent(const GameState& state, const CarriedPacks& carried) {
  return incompleteness(state).empty() && !state.behavior.empty() &&
         state.behavior[0].id.version == carried.behavior.version &&
         state.resource[0].id.version == carried.resource.version;
}

void describePlaces(const GameDir& game, const CarriedPacks& carried, std::string& out) {
  out += "Game data: " + game.path + "\n";
  for (const auto& other : game.others)
    out += "  (also found " + other + "; name it with --game-dir to use that one)\n";
  out += "This program's packs: " + carried.dir + "\n";
}

void describePacks(const GameState& state, std::string& out) {
  if (state.behavior.empty() && state.resource.empty()) {
    out += "Installed: no Tamiro packs\n";
    return;
  }
  // At least one list has an entry after the return above, so indexing the other when behavior is
  // empty is in range. The headline shows the behaviour pack's version when there is one.
  const auto& first = state.behavior.empty() ? state.resource[0] : state.behavior[0];
  out += "Installed: Tamiro " + versionText(first.id.version) + "\n";
  for (const auto& pack : state.behavior)
    out += "  behaviour pack " + versionText(pack.id.version) + " in " + kBehaviorPacks + "/" +
           pack.folder + "\n";
  for (const auto& pack : state.resource)
    out += "  resource pack " + versionText(pack.id.version) + " in " + kResourcePacks + "/" +
           pack.folder + "\n";
  const auto faults = incompleteness(state);
  if (faults.empty()) return;
  out += "It is half-installed:\n";
  for (const auto& fault : faults) out += "  - " + fault + "\n";
  out += "`tamiro-addon install` repairs it.\n";
}

// Whether the installed packs are the ones this program carries.
void describeVersion(const GameState& state, const CarriedPacks& carried, std::string& out) {
  out += "This program carries Tamiro " + versionText(carried.behavior.version) + ": ";
  if (isCurrent(state, carried)) {
    out += "the installed version is that one.\n";
    return;
  }
  if (state.behavior.empty() && state.resource.empty()) {
    out += "run `tamiro-addon install` to install it.\n";
    return;
  }
  // Compares like with like: the behaviour pack against the carried behaviour pack, or, when only
  // a resource pack is installed, that one against the carried resource pack.
  const auto& installed = state.behavior.empty() ? state.resource[0].id.version
                                                 : state.behavior[0].id.version;
  const auto& carriedVersion =
      state.behavior.empty() ? carried.resource.version : carried.behavior.version;
  // Versions compare number by number from the left, so 1, 9, 0 is older than 1, 10, 0. Equal
  // versions get here too, when the set is half-installed or the other pack's version differs,
  // hence the third wording.
  if (installed < carriedVersion) out += "the installed version is older.";
  else if (installed > carriedVersion) out += "the installed version is newer.";
  else out += "the installed packs are not all that version.";
  out += " `tamiro-addon install` puts this program's version in its place.\n";
}

void describeWorlds(const GameState& state, std::string& out) {
  if (state.worlds.empty()) {
    out += "Worlds: none yet\n";
    return;
  }
  out += "Worlds:\n";
  for (const auto& world : state.worlds) {
    // The problem is tested before `active`, so a world whose list could not be read is not
    // reported as lacking Tamiro.
    out += "  " + world.name + ": ";
    if (!world.problem.empty()) out += "its pack list cannot be read (" + world.problem + ")";
    else if (world.active) out += "Tamiro active (" + versionText(*world.active) + ")";
    else out += "Tamiro not active";
    out += "\n";
  }
}

// `replaced` holds the version that was there before, if there was one: none gives "installed",
// the same version "reinstalled", and a different one, older or newer, "replaced by".
std::string installedText(const char* what, const PackInstall& pack,
                          const std::vector<std::int64_t>& version) {
  std::string text = what;
  if (!pack.replaced) text += "Tamiro " + versionText(version) + " installed";
  else if (*pack.replaced == version) text += "Tamiro " + versionText(version) + " reinstalled";
  else text += "Tamiro " + versionText(*pack.replaced) + " replaced by " + versionText(version);
  return text + " in " + pack.folder + "\n";
}

struct Found {
  GameDir game;
  CarriedPacks carried;
  GameState state;
};

// The packs are looked up first because `survey` needs them along with the game's folder. Nothing
// is moved into the result until `survey` has used both.
Result<Found> lookAround(const CommandLine& line, const Environment& env) {
  const std::string packs = flag(line, "--packs");
  // A folder named with --packs stands alone: the usual places are not tried after it.
  auto carried = findCarriedPacks(packs.empty() ? env.packPlaces : std::vector{packs});
  if (!carried) return carried.error();
  auto game = findGameDir({env.home, env.xdgDataHome, flag(line, "--game-dir")});
  if (!game) return game.error();
  auto state = survey(game->path, *carried);
  if (!state) return Error("Could not read the game's data folder: " + state.error().text);
  return Found{std::move(*game), std::move(*carried), std::move(*state)};
}

Outcome status(const Found& found) {
  Outcome o;
  describePlaces(found.game, found.carried, o.out);
  describePacks(found.state, o.out);
  describeVersion(found.state, found.carried, o.out);
  describeWorlds(found.state, o.out);
  // The report is printed in full either way; scripts can tell from the exit status whether an
  // install is needed.
  o.status = isCurrent(found.state, found.carried) ? kExitOk : kExitFailure;
  return o;
}

Outcome installCommand(const Found& found) {
  Outcome o;
  auto report = install(found.game.path, found.carried, found.state);
  // On failure the report is dropped and just the error is returned, so no line claims a pack was
  // installed.
  if (!report) return {kExitFailure, "", "tamiro-addon: " + report.error().text + "\n"};
  describePlaces(found.game, found.carried, o.out);
  o.out += installedText("Behaviour pack: ", report->behavior, found.carried.behavior.version);
  o.out += installedText("Resource pack: ", report->resource, found.carried.resource.version);
  for (const auto& removed : report->removed) o.out += "Removed " + removed + "\n";
  // Names joined by commas; it stays empty when no world had Tamiro active, and the closing line
  // is then left out.
  std::string active;
  for (const auto& world : found.state.worlds)
    if (world.active) active += (active.empty() ? "" : ", ") + world.name;
  o.out += kNextSteps;
  if (!active.empty()) o.out += "Worlds that already have it active: " + active + "\n";
  return o;
}

}  // namespace

Outcome runCommand(const std::vector<std::string>& args, const Environment& env) {
  Outcome o;
  // Help is recognised as the first argument only, and before parsing; after a command, `--help`
  // is an unknown argument.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help"))
    return {kExitOk, kUsage, ""};
  auto line = parse(args, o.err);
  // `line` is empty when `parse` failed, and its message is then already in `o.err`; an unknown
  // command adds its own here. Both end with the usage on the error side, while asking for help
  // puts it on the output side.
  if (!line || (line->command != "install" && line->command != "status")) {
    if (line) o.err += "tamiro-addon: unknown command " + line->command + "\n";
    return {kExitUsage, "", o.err + kUsage};
  }
  auto found = lookAround(*line, env);
  if (!found) return {kExitFailure, "", "tamiro-addon: " + found.error().text + "\n"};
  return line->command == "status" ? status(*found) : installCommand(*found);
}

}  // namespace tamiro::addon_install
