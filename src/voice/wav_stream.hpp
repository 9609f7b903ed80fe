// WAV files joined into one stream, for a player fed the pieces of a spoken answer one after
// another without stopping: the stream opens with the first file's format and a data chunk of
// unknown length (0xFFFFFFFF, which players read as "until the input ends"), and each file then
// adds its samples alone. Files of one format join; the caller starts another stream for a file
// of another format.
//
// Pure: call from any thread; nothing blocks.
#pragma once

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

// The opening of a stream of samples in `format` (a "fmt " chunk from splitWAV).
std::string streamHeader(std::string_view format);

}  // namespace tamiro
