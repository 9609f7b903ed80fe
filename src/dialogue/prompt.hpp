// The fixed texts that make the companion: the system prompt that opens every conversation with
// the chat model, and the one function tool, "tamiro_action", with its catalogue of world
// actions. Nothing here checks what the model sends back; the world add-on decides what an
// action does.
//
// Pure functions over constants: any thread, never blocks.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tamiro {

inline constexpr std::size_t kActionCount = 38;

// The world actions the model is offered, in catalogue order.
inline constexpr std::array<std::string_view, kActionCount> actions = {
    "context", "spawn", "follow", "stay", "set_time", "set_weather", "set_karma", "expression",
    "inventory", "nearby", "look", "find_ore", "build", "give", "teleport", "set_home",
    "go_home", "set_gamemode", "set_difficulty", "set_gamerule", "remember", "forget", "memory",
    "demon", "normal", "play_sound", "items", "drop_item", "favorite_song", "stop_song",
    "return_to_inventory", "home", "adjust_karma", "sounds", "horror_status",
    "transform_next_day", "forgive", "apologize",
};

// The fixed text, then the raw world context, " Имя: ", the custom name, ". Характер: " and the
// personality, all unchanged: nothing is trimmed or escaped.
std::string systemPrompt(std::string_view rawContext, std::string_view customName,
                         std::string_view personality);

// The one-element tool list sent with every chat-completion request. Its objects are generic,
// so json::write puts their keys in sorted order.
boost::json::value tools();

}  // namespace tamiro
