#include "voice/playback.hpp"
namespace tamiro {
Status playAudio(std::string_view) { return Error("playback is not built yet"); }
}  // namespace tamiro
