/*
 * Turns the configuration into the page's settings list, and a submitted set of changes back into
 * the configuration file, both by one table of keys. Configurations are shown and compared as JSON
 * objects made by encodeConfig, so a table key has to match the name used there. A save goes from
 * a fresh read of the file through a test of each change alone and a test of the whole to the
 * write; only then does saved_, which later descriptions read, move on.
 */
#include "app/settings_form.hpp"

#include <boost/json.hpp>

#include <utility>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tamiro {
namespace {

constexpr unsigned kOwnerOnlyFile = 0600;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kUnknownSetting = "no such setting";

// How the page edits a value.
enum class Kind { text, longText, secret, flag, whole, number, choice };

struct Setting {
  std::string_view key;
  std::string_view label;
  Kind kind;
  bool live;  // takes effect at once; otherwise at the next start
};

// In the order of the README's table of keys.
constexpr Setting kSettings[] = {
    {"listen", "Address the game connects to", Kind::text, false},
    {"require_address", "Answer only lines addressed to the companion", Kind::flag, true},
    {"custom_name", "Companion's name", Kind::text, true},
    {"personality", "Personality", Kind::longText, true},
    {"llm_url", "Chat model URL", Kind::text, true},
    {"llm_model", "Chat model", Kind::text, true},
    {"llm_key", "Chat model key", Kind::secret, true},
    {"voice_enabled", "Speak the answers", Kind::flag, true},
    {"stream_answers", "Stream answers sentence by sentence", Kind::flag, true},
    {"tts_url", "Speech synthesis URL", Kind::text, true},
    {"tts_model", "Speech synthesis model", Kind::text, true},
    {"tts_voice", "Voice", Kind::text, true},
    {"tts_key", "Speech synthesis key", Kind::secret, true},
    {"mic_mode", "Microphone mode", Kind::choice, true},
    {"barge_in", "Keep listening while the companion answers", Kind::flag, true},
    {"vad_threshold", "Speech loudness threshold", Kind::number, true},
    {"ptt_key", "Push-to-talk key code", Kind::whole, true},
    {"stt_url", "Speech recognition URL", Kind::text, true},
    {"stt_model", "Speech recognition model", Kind::text, true},
    {"stt_key", "Speech recognition key", Kind::secret, true},
    {"update_url", "Update manifest URL", Kind::text, true},
    {"update_public_key", "Update signing key", Kind::text, true},
    {"status_page", "This status page", Kind::flag, false},
};

constexpr std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::longText: return "long_text";
    case Kind::secret: return "secret";
    case Kind::flag: return "flag";
    case Kind::whole: return "whole";
    case Kind::number: return "number";
    case Kind::choice: return "choice";
  }
  return "";
}

// Exact match, unlike the case-blind one in withMember: "Listen" from the page is unknown, while
// "Listen" in the file is the listen member. The result points into the constant table, so it
// stays valid.
const Setting* settingNamed(std::string_view key) {
  for (const auto& s : kSettings)
    if (s.key == key) return &s;
  return nullptr;
}

// Goes through the encoded text so that values can be looked up by table key and compared as JSON.
// If that text gave no object, the empty one would make values show as null and non-live settings
// count as waiting.
boost::json::object configObject(const Config& cfg) {
  auto parsed = json::parse(encodeConfig(cfg));
  return parsed && parsed->is_object() ? parsed->get_object() : boost::json::object{};
}

// `file` with `key` set to `value`: in the place of the first member that start-up reads as
// that key, whose later namesakes are dropped; at the end when there is none.
boost::json::object withMember(const boost::json::object& file, std::string_view key, const boost::json::value& value) {
  // Filled afresh, since a boost::json::object keeps insertion order. Setting listen to C in
  // {"LISTEN": A, "personality": P, "listen": B} gives {"listen": C, "personality": P}: the first
  // match takes C under the table's spelling, the last is dropped.
  boost::json::object out;
  bool placed = false;
  for (const auto& m : file) {
    if (!unicode::equalFoldAscii(m.key(), key)) {
      out[m.key()] = m.value();
    } else if (!placed) {
      out[key] = value;
      placed = true;
    }
  }
  if (!placed) out[key] = value;
  return out;
}

// One member a line, in the file's order, so that the file stays easy to edit by hand.
std::string fileText(const boost::json::object& file) {
  std::string out = "{";
  bool first = true;
  for (const auto& m : file) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::appendQuoted(out, m.key());
    out += ": ";
    out += json::write(m.value());
  }
  out += first ? "}\n" : "\n}\n";
  return out;
}

Result<boost::json::object> readFileObject(const std::string& path) {
  auto bytes = fs::readFile(path);
  if (!bytes) return bytes.error();
  std::string_view text = *bytes;
  // The mark is no part of the JSON. fileText does not put it back, so a saved file has none.
  if (text.size() >= kByteOrderMark.size() && text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return boost::json::object{};
  if (parsed->is_object()) return parsed->get_object();
  // Start-up's own words for a file that is no object.
  auto config = parseConfig(text, "");
  return config ? Error("json: the configuration is not an object") : config.error();
}

// Whether the saved value of `s` waits for a restart: it cannot change live, and it differs
// from the running one.
bool waitsForRestart(const Setting& s, const boost::json::object& saved, const boost::json::object& running) {
  if (s.live) return false;
  const auto* x = saved.if_contains(s.key);
  const auto* y = running.if_contains(s.key);
  // A key missing on either side counts as a difference, so doubt leads to announcing a restart.
  return x == nullptr || y == nullptr || *x != *y;
}

}  // namespace

SettingsForm::SettingsForm(std::string path, Config saved, std::string envKey)
    : path_(std::move(path)), saved_(std::move(saved)), envKey_(std::move(envKey)) {}

std::string SettingsForm::describe(const Config& running) const {
  const boost::json::object saved = configObject(saved_);
  const boost::json::object now = configObject(running);
  json::Writer w;
  w.beginObject();
  w.key("settings");
  w.beginArray();
  for (const auto& s : kSettings) {
    w.beginObject();
    w.key("key");
    w.string(s.key);
    w.key("label");
    w.string(s.label);
    w.key("kind");
    w.string(kindName(s.kind));
    const auto* value = saved.if_contains(s.key);
    if (s.kind == Kind::secret) {
      w.key("set");
      w.boolean(value != nullptr && value->is_string() && !value->get_string().empty());
    } else {
      w.key("value");
      if (value != nullptr) w.value(*value);
      else w.null();
    }
    w.key("live");
    w.boolean(s.live);
    w.key("restart");
    w.boolean(waitsForRestart(s, saved, now));
    w.endObject();
  }
  w.endArray();
  w.key("env_key");
  w.boolean(!envKey_.empty());
  w.endObject();
  return w.take();
}

SettingsSaved SettingsForm::save(std::string_view body, const Config& running) {
  SettingsSaved out;
  auto request = json::parse(body);
  if (!request || !request->is_object()) {
    out.errors[""] = request ? "json: the settings are not an object" : request.error().text;
    return out;
  }
  // Read anew on each save, so edits made by hand since the start are kept.
  auto file = readFileObject(path_);
  if (!file) {
    out.errors[""] = file.error().text;
    return out;
  }

  // Each change on the file as it stands: its error is that change's.
  boost::json::object next = *file;
  for (const auto& change : request->get_object()) {
    const Setting* setting = settingNamed(change.key());
    if (setting == nullptr) {
      out.errors[change.key()] = kUnknownSetting;
      continue;
    }
    // A key is replaced only by a new one: an empty field leaves it.
    if (setting->kind == Kind::secret && change.value().is_string() && change.value().get_string().empty()) continue;
    // Built from the file and not from next, so an earlier change in the same request cannot cause
    // this one's error.
    const boost::json::object alone = withMember(*file, setting->key, change.value());
    if (auto checked = parseConfig(json::write(alone), envKey_); !checked) {
      out.errors[change.key()] = checked.error().text;
      continue;
    }
    next = withMember(next, setting->key, change.value());
  }
  // One bad change stops the whole save, but only after the loop has gone through the rest, so the
  // page gets the errors of all fields at once.
  if (!out.errors.empty()) return out;

  const std::string text = fileText(next);
  // Parses the very text to be written. Changes that pass alone can still clash together, and as
  // no single field is to blame, the error goes under the empty key.
  auto config = parseConfig(text, envKey_);
  if (!config) {
    out.errors[""] = config.error().text;
    return out;
  }
  if (Status st = fs::replaceFile(path_, text, kOwnerOnlyFile); !st) {
    out.errors[""] = st.error().text;
    return out;
  }
  // Set only after the write, so that a failed one leaves saved_ as it was; copied here because
  // config is moved from below.
  saved_ = *config;
  out.saved = true;
  out.config = std::move(*config);
  const boost::json::object saved = configObject(saved_);
  const boost::json::object now = configObject(running);
  // Goes over the whole table, not just this request: a listen saved earlier and still waiting is
  // listed again when only personality changes.
  for (const auto& s : kSettings)
    if (waitsForRestart(s, saved, now)) out.restart.emplace_back(s.key);
  return out;
}

// The fields put back must be those of the table's non-live rows, here listen and status_page.
// With one left out, the running configuration would take on the new value at once and
// waitsForRestart would no longer report it.
Config SettingsForm::applyLive(const Config& running, const Config& saved) {
  Config next = saved;
  next.listen = running.listen;
  next.statusPage = running.statusPage;
  return next;
}

}  // namespace tamiro
