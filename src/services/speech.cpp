#include "services/speech.hpp"
namespace tamiro {
Result<std::string> synthesize(App&, std::string_view) { return Error("speech synthesis is not built yet"); }
Result<std::string> transcribe(App&, std::string_view) { return Error("speech recognition is not built yet"); }
}  // namespace tamiro
