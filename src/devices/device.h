#pragma once
// One detected token and the helpers that give it a stable identity.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"

namespace norvane::devices {

struct Device {
  std::string ID;            // 40 lower-case hex digits, see deriveDeviceID
  std::string Reader;        // the reader name as PC/SC lists it
  std::string HardwareName;  // a name taken from the hardware
  std::string ATR;           // answer-to-reset, lower-case hex
  std::string FriendlyName;  // the name shown to the user
  core::SysTime LastSeen{};  // the epoch means "never stamped"

  Device Clone() const { return *this; }
  bool operator==(const Device&) const = default;
};

// The UI form: "id", "reader", "hardware_name", "atr", "friendly_name",
// "last_seen" (RFC 3339).
void to_json(nlohmann::json& j, const Device& d);

// What a connected card reports about itself.
struct CardStatus {
  std::string Reader;  // reader name as the card status gives it
  std::string ATR;     // raw bytes
};

// SHA-1 over the sorted texts, each followed by a zero byte, as lower-case
// hex; the empty text for an empty list.
std::string fingerprintStrings(const std::vector<std::string>& texts);

// SHA-1 over the trimmed, lower-cased reader name, a zero byte and `data`
// (the ATR or a reader attribute), as lower-case hex. Case and surrounding
// spaces of the reader name do not change the identity.
std::string deriveDeviceID(std::string_view reader, std::string_view data);

// The status's reader name when it has one, else the listed name, trimmed;
// "USB Token" when that leaves nothing (a blank status name included).
std::string deriveFriendlyName(std::string_view reader, const CardStatus& status);

}  // namespace norvane::devices
