// The status page's settings: the configuration's keys with their values as the page shows them,
// and a save from the page, checked as start-up checks the file and written back to it.
//
// A save is checked change by change, each on the file as it stands, so that an error is shown
// by the field that caused it, in the words start-up would log; then all together. The file
// keeps its other members and their order; it is replaced in one step (a 0600 sibling renamed
// over it) and a failed save leaves it as it was. Keys are never shown: only whether one is set.
//
// Loop thread: a save's file write blocks, but the file is small and written only when the
// player presses Save.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "util/result.hpp"

namespace tamiro {

// What became of a save.
struct SettingsSaved {
  bool saved = false;
  std::map<std::string, std::string> errors;  // by key; "" for the file itself
  std::vector<std::string> restart;           // keys saved that take effect at the next start
  Config config;                              // when saved: the file's new configuration
};

class SettingsForm {
 public:
  // `saved` is what the file holds now (the running configuration at start); `envKey` the
  // value of TAMIRO_LLM_KEY, which start-up lets win over the file's llm_key.
  SettingsForm(std::string path, Config saved, std::string envKey);

  // {"settings":[{"key","label","kind","value" or "set","live","restart"}…],"env_key":bool}.
  // `running` is the configuration in use: a saved value it does not have yet needs a restart.
  std::string describe(const Config& running) const;

  // Applies the changes of the JSON object `body` (key: new value; an empty key text leaves
  // that key as it is) to the file.
  SettingsSaved save(std::string_view body, const Config& running);

  // The configuration the program runs with after a save: what can change live from `saved`,
  // the rest as `running` has it.
  static Config applyLive(const Config& running, const Config& saved);

 private:
  std::string path_;
  Config saved_;
  std::string envKey_;
};

}  // namespace tamiro
