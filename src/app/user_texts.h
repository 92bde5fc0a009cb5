#pragma once
// The Romanian texts the user reads for library failures that have a fixed
// identity. The packages fail in English; the program chooses the words at
// the edge where the user meets them (the bridge, the log of a fetch).
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane::app {

// The text to show for `err`: the user's wording for a known failure, else
// the error's own text. `companyLabel` names the company of a company fetch.
//   userText(spv::ErrPollBusy) == "o sincronizare este deja în curs"
std::string userText(const core::Error& err, std::string_view companyLabel = {});

// `err` as the UI receives it: with the user's wording when it has one.
core::Error forUser(const core::Error& err);

}  // namespace norvane::app
