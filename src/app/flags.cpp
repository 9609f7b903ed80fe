/*
 * Turns the argument list into a FlagsOutcome in one pass from left to right. Each accepted flag
 * overwrites its field, so a repeated flag keeps its last value, while a help request or a mistake
 * returns at once with the exit status and message set. Nothing is printed here: runEntry writes
 * the message and ends the process.
 */
#include "app/flags.hpp"

namespace tamiro {
namespace {

constexpr int kExitUsage = 2;

std::string usage(const std::string& defaultConfig) {
  return "Usage of tamiro-native:\n"
         "  -check\n"
         "    \tCheck APIs without starting Minecraft\n"
         "  -config string\n"
         "    \tConfiguration file (default \"" + defaultConfig + "\")\n"
         "  -stage-update\n"
         "    \tDownload and verify an update for the launcher\n";
}

// The spellings are exact: "yes" or "tRUE" gives nullopt, which parseFlags reports as an error
// instead of reading it as false.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagsOutcome parseFlags(const std::vector<std::string>& args, const std::string& defaultConfig) {
  FlagsOutcome out;
  out.flags.config = defaultConfig;
  const auto fail = [&](const std::string& why) {
    out.exitStatus = kExitUsage;
    out.message = why + "\n" + usage(defaultConfig);
    return out;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (hyphens == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Only the first "=" splits, so "-config=a=b" gives the value "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.message = usage(defaultConfig);
      return out;
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        // Taken whatever it looks like: "-config -check" sets the path to "-check".
        value = args[++i];
      }
      out.flags.config = *value;
      continue;
    }
    if (name == "stage-update" || name == "check") {
      // A value must be attached: "-check false" turns the check on, then parsing stops at
      // "false".
      bool on = true;
      if (value) {
        const auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        on = *b;
      }
      (name == "check" ? out.flags.check : out.flags.stageUpdate) = on;
      continue;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return out;
}

}  // namespace tamiro
