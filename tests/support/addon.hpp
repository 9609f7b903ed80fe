// The stand-in world add-on for tests: the one in sim/world_addon.hpp, shared with tamiro-sim.
#pragma once

#include "sim/world_addon.hpp"
#include "support/game.hpp"

namespace tamiro::test {

using sim::BridgeChunk;
using sim::BridgeCommand;
using sim::BridgeRequest;
using sim::Reply;
using sim::WorldAddon;

}  // namespace tamiro::test
