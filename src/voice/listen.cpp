/*
 * Takes one spoken question from the microphone to the session's queue, each step waiting for the
 * one before. A failed recording or recognition is told to the player and ends the command. The
 * busy flag stays set until `record` returns, so it covers recognition as well.
 */
#include "voice/listen.hpp"

#include <chrono>
#include <string>

#include "app/app.hpp"
#include "link/session.hpp"
#include "services/speech.hpp"
#include "voice/capture.hpp"

namespace tamiro {
namespace {

constexpr std::chrono::seconds kListenDuration{6};
constexpr const char* kListening = "Тамиро: слушаю 6 секунд.";
constexpr const char* kMicrophonePrefix = "Микрофон: ";
constexpr const char* kHeardPrefix = "Ты: ";

// Holds the busy flag for one listen command, so the audio loop keeps off the microphone.
class BusyFlag {
 public:
  // Holders must not overlap: the first to end clears the flag for both.
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~BusyFlag() { flag_.store(false); }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

void record(Session& s) {
  const BusyFlag busy(s.app.busy);
  s.tell(kListening);
  Recording rec = recordAudio(kListenDuration);
  if (!rec.status) {
    s.tell(kMicrophonePrefix + rec.status.error().text);
    return;
  }
  Result<std::string> text = transcribe(s.app, rec.wav);
  if (!text) {
    s.tell(text.error().text);
    return;
  }
  if (text->empty()) return;
  s.tell(kHeardPrefix + *text);
  // Comes last, since the move may leave the text empty.
  s.enqueue(std::move(*text));
}

}  // namespace tamiro
