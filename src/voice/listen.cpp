#include "voice/listen.hpp"
#include "link/session.hpp"
namespace tamiro {
void record(Session& s) { s.tell("Тамиро: микрофон пока недоступен."); }
}
