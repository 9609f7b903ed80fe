// WAV files joined into one stream, for a player fed the pieces of a spoken answer one after
// another without stopping: the stream opens with the first file's format (integer samples
// travel as floats, see `streamHeader`) and a data chunk of unknown length (0xFFFFFFFF, which
// players read as "until the input ends"), and each file then adds its samples alone. Files of one format join; the caller starts another stream for a file
// of another format.
//
// Also a WAV file read as it arrives (`ArrivingWAV`), whose samples are handed on before its end.
//
// Pure: call from any thread; nothing blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamiro {

struct WAVParts {
  std::string_view format;  // the whole "fmt " chunk: id, size and contents
  std::string_view pcm;     // the data chunk's samples, whole sample frames only
};

// The format and samples of a RIFF/WAVE file; none when it is no such file (no "fmt " chunk
// before its "data" chunk, or a chunk cut short before them). Chunks of other kinds are passed
// over; a data chunk longer than the file is read to the file's end.
std::optional<WAVParts> splitWAV(std::string_view wav);

// The opening of the stream through which a player is fed samples in `format` (a "fmt " chunk
// from splitWAV), and those samples as that stream carries them. Integer samples travel as
// 32-bit floats: before it plays anything, FFmpeg's WAV reader reads the first 64 KiB of an
// integer PCM stream to look for S/PDIF data in it, which would hold back the first sound of a
// piece that arrives as it is synthesized, or of a short piece, until that much has come (two
// seconds of 16 kHz speech). It does not look into a float stream. Other formats pass as they are.
std::string streamHeader(std::string_view format);
std::string streamSamples(std::string_view format, std::string_view pcm);

// A WAV file whose bytes come a part at a time. Once its header has come (up to the start of the
// data chunk, as splitWAV reads it) it is open: its samples are then handed on as they come,
// whole sample frames only, and no further than the data chunk's stated length, so that all of
// them together are the samples splitWAV finds in the whole file.
class ArrivingWAV {
 public:
  void add(std::string_view bytes);
  // Whether the header has come: `format` and `takeSamples` have something to say.
  bool open() const { return format_.has_value(); }
  // The "fmt " chunk, once open.
  std::string_view format() const { return format_ ? std::string_view(*format_) : std::string_view(); }
  // The samples that came since the last call.
  std::string takeSamples();
  // Everything that came, as long as it is not open: at the end, what to play as a file of its
  // own (it may be no WAV at all).
  const std::string& held() const { return held_; }

 private:
  std::string held_;  // before the header is whole
  std::optional<std::string> format_;
  std::string pending_;  // samples not yet taken, a part of a frame included
  std::uint64_t left_ = 0;  // bytes of the data chunk not yet come
  std::size_t align_ = 1;   // bytes of one sample frame
};

}  // namespace tamiro
