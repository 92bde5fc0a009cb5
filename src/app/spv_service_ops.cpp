// The facade's token, message, document and company operations, and the
// company-name resolution.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/spv_service.h"
#include "applog/applog.h"
#include "core/files.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/time.h"
#include "shell/desktop.h"
#include "spv/registry.h"
#include "storage/protect.h"

namespace norvane::app {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns requests about devices, messages, documents and companies into calls on the device
// manager, the database and the configuration, and hands failures back as errors. Search results
// can become JSON in two ways, as a json value or as text appended straight to a string, and both
// forms must carry the same members. Removing or restoring a company sets the ignore mark in the
// configuration first and announces the change through emit at the end. resolveCIFLabels works
// apart from these requests: it looks up names for unlabelled codes, retries on failure and stores
// the answers.
const core::Error ErrNoDeviceManager = core::Error::sentinel("device manager not available");
// Covers both a message that is not in the database and one that has no download path; a file that
// cannot be read gets a different error.
const core::Error ErrPDFNotAvailable = core::Error::sentinel("PDF not available");
const core::Error ErrCIFRequired = core::Error::sentinel("cif required");

namespace {

// Used twice: resolveCIFLabels stores it as the label of the personal code, and GetCIFsWithLabels
// shows it when no label is stored yet.
constexpr std::string_view kPersonalLabel = "Personal";
constexpr std::string_view kCompaniesTag = "Companies";

// The registry is asked three times in all; these are the waits before the
// second and the third attempt.
constexpr std::chrono::seconds kRetryWaits[] = {std::chrono::seconds(10), std::chrono::seconds(20)};

// The zero time point stands for "not known" and becomes an empty string, so that it is not shown
// as a date in 1970. Fractions are floored: 12:00:05.9 gives 12:00:05.
std::string utcSeconds(core::SysTime t) {
  if (t == core::SysTime{}) return "";
  return core::formatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

void to_json(json& j, const DeviceInfo& d) {
  j = json{{"id", d.ID},
           {"friendly_name", d.FriendlyName},
           {"hardware_name", d.HardwareName},
           {"has_password", d.HasPassword},
           {"last_seen", d.LastSeen}};
}

// Builds the list as a json value, with a copy of each text. A member added or renamed here must
// also change in writeJSON below, in its key list and in its size estimate.
void to_json(json& j, const MessageInfoList& l) {
  j = json::array();
  // Working on the underlying array allows one reservation for all rows, where push_back on the
  // json value would grow it step by step.
  auto& arr = j.get_ref<json::array_t&>();
  arr.reserve(l.rows.size());
  auto text = [](std::string_view v) { return json(std::string(v)); };
  for (const db::MessageView m : l.rows) {
    json::object_t o;
    o.emplace("id", text(m.ID));
    o.emplace("device_id", text(m.DeviceID));
    o.emplace("device_name", text(m.DeviceName));
    o.emplace("type", text(m.Type));
    o.emplace("cif", text(m.CIF));
    o.emplace("details", text(m.Details));
    o.emplace("created_at", text(m.CreatedAt));
    o.emplace("created_at_iso", text(m.CreatedAtISO));
    o.emplace("download_path", text(m.DownloadPath));
    o.emplace("uploaded_at", text(m.UploadedAt));
    o.emplace("zarn_synced_at", text(m.ZarnSyncedAt));
    arr.emplace_back(std::move(o));
  }
}

void writeJSON(std::string& out, const MessageInfoList& l, bool asciiOnly) {
  // The text's size when nothing needs escaping, reserved at once: a list
  // of 100,000 messages is tens of megabytes, and growing it by doubling
  // copies as much again.
  constexpr std::size_t kPerRow =
      sizeof(R"({"cif":"","created_at":"","created_at_iso":"","details":"","device_id":"","device_name":"",)"
             R"("download_path":"","id":"","type":"","uploaded_at":"","zarn_synced_at":""},)");
  // The 2 is for the brackets. Text already in the output is counted too, because reserve takes
  // the total capacity and the page version calls this with its opening members written.
  std::size_t size = out.size() + 2;
  for (const db::MessageView m : l.rows)
    size += kPerRow + m.CIF.size() + m.CreatedAt.size() + m.CreatedAtISO.size() + m.Details.size() + m.DeviceID.size() +
            m.DeviceName.size() + m.DownloadPath.size() + m.ID.size() + m.Type.size() + m.UploadedAt.size() +
            m.ZarnSyncedAt.size();
  // The extra sixteenth leaves room for escapes: an estimate of 1,600,000 bytes reserves
  // 1,700,000. Text with more escapes than that still comes out right, at the price of another
  // allocation.
  out.reserve(size + size / 16);
  // Members in the order the library writes them (sorted by name).
  out += '[';
  bool first = true;
  for (const db::MessageView m : l.rows) {
    // The separator goes before each object but the first, so an empty list gives "[]" and no
    // comma is left at the end.
    out += first ? "{" : ",{";
    first = false;
    // Keys are written as they are, which holds only while they are plain literals with nothing to
    // escape. Values go through appendJSONString, which also writes their quotes, so none are
    // added here.
    auto member = [&](std::string_view key, std::string_view value, bool last = false) {
      out += '"';
      out += key;
      out += "\":";
      core::appendJSONString(out, value, asciiOnly);
      if (!last) out += ',';
    };
    member("cif", m.CIF);
    member("created_at", m.CreatedAt);
    member("created_at_iso", m.CreatedAtISO);
    member("details", m.Details);
    member("device_id", m.DeviceID);
    member("device_name", m.DeviceName);
    member("download_path", m.DownloadPath);
    member("id", m.ID);
    member("type", m.Type);
    member("uploaded_at", m.UploadedAt);
    member("zarn_synced_at", m.ZarnSyncedAt, true);
    out += '}';
  }
  out += ']';
}

void to_json(json& j, const MessagePageInfo& p) {
  j = json{{"next", p.next}, {"rows", p.rows}, {"total", p.total}};
}

// Writes the same three members as to_json, sorted by name as well: next, rows, total. The rows
// are appended in place, without a json value or a second string between.
void writeJSON(std::string& out, const MessagePageInfo& p, bool asciiOnly) {
  out += "{\"next\":";
  core::appendJSONString(out, p.next, asciiOnly);
  out += ",\"rows\":";
  writeJSON(out, p.rows, asciiOnly);
  out += ",\"total\":";
  out += std::to_string(p.total);
  out += '}';
}

// Takes the place of the registry call in resolveCIFLabels. It is assigned without a lock, so set
// it before a resolution can run on another thread.
void SpvService::SetNameLookup(NameLookup fn) {
  lookupNames_ = std::move(fn);
}
// The function must return true when the context ended during the wait, since resolveCIFLabels
// takes that as the sign to give up.
void SpvService::SetRetryWait(RetryWait fn) {
  retryWait_ = std::move(fn);
}
void SpvService::SetHistoryRequest(std::function<void(const std::string&)> fn) {
  requestHistory_ = std::move(fn);
}
void SpvService::SetOpener(std::function<core::Status(const std::string&)> fn) {
  opener_ = std::move(fn);
}

void SpvService::emit(const std::string& name) {
  if (auto ctx = Context()) ctx->Emit(name);
}

// ---- tokens -------------------------------------------------------------------

core::Result<std::vector<DeviceInfo>> SpvService::ListDevices() {
  // With no device manager the list is empty and the call succeeds, whereas the two setters below
  // report ErrNoDeviceManager.
  std::vector<DeviceInfo> out;
  if (!deviceManager_) return out;
  for (const auto& d : deviceManager_->Devices()) {
    auto has = deviceManager_->HasPassword(d.ID);
    // A failed password check counts as "no password", so one device with an error does not cost
    // the caller the whole list.
    out.push_back({d.ID, d.FriendlyName, d.HardwareName, has && *has, utcSeconds(d.LastSeen)});
  }
  return out;
}

core::Status SpvService::StorePassword(const std::string& deviceID, const std::string& pin) {
  if (!deviceManager_) return core::fail(ErrNoDeviceManager);
  return deviceManager_->StorePassword(deviceID, pin);
}

core::Status SpvService::SetFriendlyName(const std::string& deviceID, const std::string& name) {
  if (!deviceManager_) return core::fail(ErrNoDeviceManager);
  return deviceManager_->SetFriendlyName(deviceID, name);
}

// ---- messages and documents -----------------------------------------------------

core::Result<MessageInfoList> SpvService::SearchMessages(const std::string& query, const std::string& cif,
                                                         const std::string& type, const std::string& from,
                                                         const std::string& to) {
  auto rows = db_->SearchMessages(query, cif, type, from, to);
  if (!rows) return core::fail(rows.error());
  return MessageInfoList{std::move(*rows)};
}

core::Result<MessagePageInfo> SpvService::SearchMessagesPage(const std::string& query, const std::string& cif,
                                                             const std::string& type, const std::string& from,
                                                             const std::string& to, const std::string& cursor,
                                                             int64_t limit) {
  auto page = db_->SearchMessagesPage(query, cif, type, from, to, cursor, limit);
  if (!page) return core::fail(page.error());
  return MessagePageInfo{MessageInfoList{std::move(page->rows)}, std::move(page->next), page->total};
}

core::Result<int64_t> SpvService::SearchMessagesCount(const std::string& query, const std::string& cif,
                                                      const std::string& type, const std::string& from,
                                                      const std::string& to) {
  return db_->SearchMessagesCount(query, cif, type, from, to);
}

core::Result<std::vector<std::string>> SpvService::GetUniqueCIFs() {
  return db_->GetUniqueCIFs();
}
core::Result<std::vector<std::string>> SpvService::GetUniqueMonths() {
  return db_->GetUniqueMonths();
}
core::Result<std::vector<std::string>> SpvService::GetUniqueTypes() {
  return db_->GetUniqueTypes();
}

core::Result<std::string> SpvService::GetMessagePDF(const std::string& deviceID, const std::string& messageID) {
  auto m = db_->GetMessage(deviceID, messageID);
  if (!m) return core::fail(m.error());
  // The outer test above is for a database error; here the query worked but may have found no row,
  // or a row without a file.
  if (!*m || (*m)->DownloadPath.empty()) return core::fail(ErrPDFNotAvailable);
  auto bytes = core::readFile((*m)->DownloadPath);
  if (!bytes) return core::fail(core::Error::wrap("failed to read PDF", bytes.error()));
  // The bytes of a PDF are not valid UTF-8 in general, so they travel as base64 text, about a
  // third larger than the file.
  return storage::base64Encode(*bytes);
}

core::Status SpvService::SaveFileAs(const std::string& sourcePath) {
  if (sourcePath.empty()) return core::failf("no source path provided");
  auto ctx = Context();
  if (!ctx || !ctx->dialogs) return core::fail(core::Error::wrap("dialog error", core::Error("no window")));
  core::SaveDialogOptions opts;
  opts.defaultFilename = fs::path(sourcePath).filename().string();
  opts.filters = {{"PDF", "*.pdf"}, {"Toate fișierele", "*.*"}};
  auto target = ctx->dialogs->SaveFile(opts);
  if (!target) return core::fail(core::Error::wrap("dialog error", target.error()));
  // An empty path without an error means that nothing was chosen. That is a success with nothing
  // written, so the user sees no error after closing the dialog.
  if (target->empty()) return {};
  auto bytes = core::readFile(sourcePath);
  if (!bytes) return core::fail(core::Error::wrap("failed to read source", bytes.error()));
  // Through a temporary file: a failed write never leaves half a document
  // under the chosen name, nor destroys the file it was to replace.
  if (auto st = core::writeFileAtomic(*target, *bytes, fs::perms(0644)); !st)
    return core::fail(core::Error::wrap("failed to write file", st.error()));
  return {};
}

core::Status SpvService::OpenFile(const std::string& path) {
  if (opener_) return opener_(path);
  return shell::OpenWithDefaultApp(path);
}

// ---- companies ------------------------------------------------------------------

core::Result<std::vector<db::CIFInfo>> SpvService::GetCIFsWithLabels() {
  auto list = db_->GetCIFsWithLabels();
  if (!list) return core::fail(list.error());
  std::string personal = cfg_->GetPKCS11Settings().PersonalCNP;
  // The personal code goes to the top only if the database list lacks it, which avoids a
  // duplicate. Its remaining fields are zero or empty, as there is no row to fill them from.
  if (!personal.empty() &&
      std::none_of(list->begin(), list->end(), [&](const db::CIFInfo& c) { return c.CIF == personal; })) {
    std::string label = db_->GetCIFLabel(personal).value_or("");
    if (label.empty()) label = kPersonalLabel;
    list->insert(list->begin(), db::CIFInfo{personal, label, 0, "", ""});
  }
  return list;
}

core::Status SpvService::SetCIFLabel(const std::string& cif, const std::string& label) {
  return db_->SetCIFLabel(cif, label);
}

core::Status SpvService::RemoveCompany(const std::string& given) {
  std::string cif(core::trimSpace(given));
  if (cif.empty()) return core::fail(ErrCIFRequired);
  // Read before RemoveCIF, while the company's data is still there; the log lines and the toast
  // need the name afterwards. Without a label, or if the read fails, the code itself serves as the
  // name.
  std::string name = db_->GetCIFLabel(cif).value_or("");
  if (name.empty()) name = cif;
  appLog_.Info(kCompaniesTag, "removing company {} ({})", name, cif);

  // The ignore mark comes before the deletion: if it cannot be saved, the method returns with
  // messages and files untouched.
  RETURN_IF_ERROR(cfg_->SetCIFIgnored(cif, true));
  auto paths = db_->RemoveCIF(cif);
  if (!paths) return core::fail(paths.error());

  int deleted = 0;
  for (const auto& p : *paths) {
    std::error_code ec;
    // A file that is already gone counts as deleted, because remove then returns false with no
    // error set. With five paths, one missing and one locked, the count is 4 and one warning is
    // logged.
    if (fs::remove(p, ec) || !ec || ec == std::errc::no_such_file_or_directory) {
      ++deleted;
      continue;
    }
    appLog_.Warn(kCompaniesTag, "could not delete {}: {}", p, ec.message());
  }

  RETURN_IF_ERROR(cfg_->SetZarnUploadCIF(cif, false));
  RETURN_IF_ERROR(cfg_->RemoveSagaIncasariFirma(cif));
  appLog_.Info(kCompaniesTag, "removed company {} ({}): {} files deleted", name, cif, deleted);
  appLog_.ToastWithOptions("companies", fmt::format("Firma {} a fost eliminată", name), false, false, 0);
  emit("history-updated");
  return {};
}

core::Status SpvService::RestoreCompany(const std::string& cif) {
  RETURN_IF_ERROR(cfg_->SetCIFIgnored(cif, false));
  appLog_.Info(kCompaniesTag, "restored company {}", cif);
  emit("history-updated");
  // What the settings screen promises: the last 60 days come back, not only
  // the few days a cycle would ask for after a recent fetch.
  if (requestHistory_) requestHistory_(cif);
  return {};
}

std::vector<std::string> SpvService::IgnoredCompanies() {
  auto list = cfg_->IgnoredCIFs();
  // Codes are sorted as text, so "10" comes before "9".
  std::sort(list.begin(), list.end());
  return list;
}

// ---- company-name resolution -------------------------------------------------------

core::Context SpvService::resolveContext() {
  std::lock_guard lk(mu_);
  return resolveCtx_ ? *resolveCtx_ : core::Context::background();
}

void SpvService::resolveCIFLabels() {
  if (!db_) return;
  auto pending = db_->GetCIFsWithoutLabels();
  if (!pending || pending->empty()) return;

  std::string personal = cfg_ ? cfg_->GetPKCS11Settings().PersonalCNP : "";
  // The personal code gets its fixed label here and is taken out of the list, so it is never sent
  // to the registry. If it was the only code pending, the work ends without a lookup.
  if (!personal.empty()) {
    auto it = std::remove(pending->begin(), pending->end(), personal);
    if (it != pending->end()) {
      pending->erase(it, pending->end());
      if (auto st = db_->SetCIFLabel(personal, std::string(kPersonalLabel)); !st)
        NV_LOGF(logger_, "failed to store label for personal CNP {}: {}", personal, st.error().text());
      emit("cif-labels-updated");
    }
    if (pending->empty()) return;
  }

  NV_LOGF(logger_, "resolving company names for {} CIFs", pending->size());
  core::Context ctx = resolveContext();
  // The endpoints are read once and kept in the function, so all attempts of one run ask the same
  // place even if the settings change meanwhile.
  NameLookup lookup =
      lookupNames_ ? lookupNames_ : NameLookup([where = endpoints()](const auto& cifs, const core::Context& c) {
        return spv::LookupCompanyNames(cifs, where, c);
      });
  RetryWait wait =
      retryWait_ ? retryWait_ : RetryWait([](const core::Context& c, std::chrono::seconds d) { return c.waitFor(d); });

  // Empty optional means that no attempt succeeded; an empty map means that the registry answered
  // but knew no names. Only the first is logged as giving up.
  std::optional<std::map<std::string, std::string>> names;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      // Attempt 2 takes index 0 and waits 10 seconds, attempt 3 takes index 1 and waits 20. More
      // attempts need more entries in kRetryWaits, or this reads past its end.
      auto d = kRetryWaits[attempt - 2];
      NV_LOGF(logger_, "ANAF registry: retry {} after {}", attempt - 1, core::formatDuration(d));
      if (wait(ctx, d)) return;  // shutting down
    }
    auto r = lookup(*pending, ctx);
    if (r) {
      names = std::move(*r);
      break;
    }
    NV_LOGF(logger_, "ANAF registry lookup failed (attempt {}): {}", attempt, r.error().text());
  }
  if (!names) {
    NV_LOGF(logger_, "ANAF registry lookup giving up after 3 attempts");
    return;
  }
  // Each name is stored on its own, so one failed write is logged and the others are still kept.
  for (const auto& [code, name] : *names) {
    if (auto st = db_->SetCIFLabel(code, name); !st)
      NV_LOGF(logger_, "failed to store label for CIF {}: {}", code, st.error().text());
  }
  if (!names->empty()) emit("cif-labels-updated");
}

}  // namespace norvane::app
