// The fixed texts that make the companion: the system prompt that opens every conversation with
// the chat model, and the one function tool, "tamiro_action", with its catalogue of world
// actions: `actions` and the tool's name and description come from catalogue/actions.json,
// written into catalogue/actions.hpp at build time. Nothing here checks what the model sends back; the world add-on decides what an
// action does.
//
// Pure functions over constants: any thread, never blocks.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "catalogue/actions.hpp"

namespace tamiro {

// The fixed text, then the raw world context, " Имя: ", the custom name, ". Характер: " and the
// personality, all unchanged: nothing is trimmed or escaped.
std::string systemPrompt(std::string_view rawContext, std::string_view customName,
                         std::string_view personality);

// The one-element tool list sent with every chat-completion request. Its objects are generic,
// so json::write puts their keys in sorted order.
boost::json::value tools();

}  // namespace tamiro
