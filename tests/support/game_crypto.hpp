// The game's side of link encryption for tests: the one in sim/game_crypto.hpp.
#pragma once

#include "sim/game_crypto.hpp"

namespace tamiro::test {

using sim::answerEnableEncryption;
using sim::EnableEncryptionArgs;
using sim::gameBase64;
using sim::GameKeyAnswer;
using sim::GameKeyOptions;
using sim::GameStream;
using sim::parseEnableEncryption;

}  // namespace tamiro::test
