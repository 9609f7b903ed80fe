#include "app/entry.hpp"

namespace tamiro {

int runEntry(int, char**) { return 1; }

}  // namespace tamiro
