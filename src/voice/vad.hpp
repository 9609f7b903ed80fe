// Energy-based voice-activity detection: the RMS level of a block of samples, and the state of
// one capture window that collects an utterance frame by frame (a short pre-roll of the sound
// before speech, then everything up to 0.8 seconds of silence or 20 seconds in all).
//
// `level` is pure. An `Utterance` belongs to one capture round and is fed only by the task
// that captures; it takes no lock and never blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamiro {

// 100 milliseconds of audio: the unit the capture loop delivers.
inline constexpr std::size_t kFrameBytes = 3200;
// Sound kept from before speech began (0.3 seconds).
inline constexpr std::size_t kPreRollBytes = 9600;
// Consecutive silent frames that end an utterance (0.8 seconds).
inline constexpr int kSilentFramesToEnd = 8;
// Longest utterance, pre-roll included (20 seconds).
inline constexpr std::size_t kMaxUtteranceBytes = 640000;
// Fewer voiced frames than this are a click or a cough, not worth transcribing.
inline constexpr int kMinVoicedFrames = 2;

// Root mean square of the signed 16-bit little-endian samples in `pcm`; a trailing odd byte is
// ignored, and fewer than two bytes give 0.
double level(std::string_view pcm) noexcept;

struct Utterance {
  std::string pcm;         // pre-roll plus every frame since speech began; empty until then
  std::string pre;         // the latest sound before speech, at most kPreRollBytes
  int silence = 0;         // silent frames since the last voiced one
  int voiced = 0;          // voiced frames in the utterance
  double threshold = 0;    // a frame at or above this level is voiced

  // Feeds one frame. True: keep capturing; false: the utterance is complete (enough silence
  // after speech, or the length limit reached).
  bool frame(std::string_view p);
};

}  // namespace tamiro
