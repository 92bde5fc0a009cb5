#pragma once
// JSON text for everything the program writes or sends. Text from outside
// (reader names, file names, texts from the web service) may hold bytes that
// are not UTF-8; they become U+FFFD here instead of throwing in the middle of
// a save or an answer.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvane::core {

std::string jsonText(const nlohmann::json& j, int indent = -1, bool asciiOnly = false);
std::string jsonText(const nlohmann::ordered_json& j, int indent = -1, bool asciiOnly = false);

// Appends `s` as a JSON string, quotes included: the same text jsonText
// writes for it, without building a value first (for answers of many rows).
void appendJSONString(std::string& out, std::string_view s, bool asciiOnly);

// True when no array or object in the JSON text nests deeper than
// `maxDepth`. Texts from outside are checked before they are parsed: every
// later step (conversion, copying, freeing) would recurse as deep.
bool jsonDepthWithin(std::string_view text, int maxDepth);

// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace norvane::core
