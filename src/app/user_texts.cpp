#include "app/user_texts.h"

#include <fmt/format.h>

#include "spv/poller.h"
#include "updater/updater.h"

namespace norvane::app {

std::string userText(const core::Error& err, std::string_view companyLabel) {
  // Only the error itself is reworded: a known failure wrapped in a context
  // keeps the context's own text.
  if (err.same(spv::ErrPollBusy)) return "o sincronizare este deja în curs";
  if (err.same(spv::ErrCIFRequired)) return "CIF lipsă";
  if (err.same(spv::ErrNoDatabase)) return "baza de date nu este disponibilă";
  if (err.cause() && err.cause()->same(spv::ErrNoSourcesForCIF))
    return fmt::format("niciun dispozitiv asociat cu {}", companyLabel);
  if (err.same(updater::ErrUpdateDisabled)) return "actualizarea este dezactivată în modul dezvoltare";
  return err.text();
}

core::Error forUser(const core::Error& err) {
  std::string text = userText(err);
  return text == err.text() ? err : core::Error(std::move(text));
}

}  // namespace norvane::app
