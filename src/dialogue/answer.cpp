#include "dialogue/answer.hpp"
namespace tamiro {
Status answer(Session&, std::string_view) { return Error("not built yet"); }
}
