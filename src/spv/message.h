#pragma once
// The records of an SPV listing, and reading them from the service's JSON.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace norvane::spv {

// One listed message.
struct Message {
  std::string ID;                        // "id"; also the download key
  std::string Details;                   // "detalii"
  std::string CIF;                       // "cif"
  std::string CreatedAt;                 // "data_creare", as the service writes it
  std::optional<std::string> RequestID;  // "id_solicitare"; null or absent means none
  std::string Type;                      // "tip"
};

// The body of a listing.
struct MessagesResponse {
  std::string Title;              // "titlu"
  std::vector<Message> Messages;  // "mesaje", in the service's order
  std::string CNP;                // "cnp"
  std::string CUI;                // "cui"
  std::string Serial;             // "serial"
  std::string Error;              // "eroare"; empty when the call succeeded
};

// The service's error record for downloads.
struct ServiceErrorRecord {
  std::string Title;  // "titlu"
  std::string Error;  // "eroare"
};

// Every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUTF8(std::string_view text);

// Strict decoders (a listing's invalid UTF-8 is read as U+FFFD first): unknown keys are ignored, JSON null leaves a
// field empty, and a value of the wrong JSON type fails the whole decode.
core::Result<MessagesResponse> decodeMessagesResponse(std::string_view body);
core::Result<ServiceErrorRecord> decodeServiceErrorRecord(std::string_view body);

nlohmann::json toJSON(const Message& m);
nlohmann::json toJSON(const MessagesResponse& r);

}  // namespace norvane::spv
