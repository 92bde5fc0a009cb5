/*
 * Keeps the application's settings in memory and mirrors them to config.json, and separately reads
 * an upload address and token from config.ini. NewStoreAt prepares the folder, sets defaults and
 * loads the file. Afterwards readers copy stored values out under a shared lock, while setters
 * take the lock exclusively, change state_ and rewrite the whole file before returning.
 * serializeState and parseState are the two halves of the file format, so a member added to one
 * needs its counterpart in the other.
 */
#include "config/config.h"

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/strings.h"

namespace norvane::config {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr int kDefaultPollDays = 50;
// Shared by the save and by the clean-up at start, which must agree on it or leftovers would stay.
constexpr std::string_view kTempPattern = "config.json.tmp-*";
constexpr int kDefaultPollInterval = 60;

template <class M>
ojson sortedMap(const M& m) {
  // std::map already iterates in ascending byte order of its keys.
  ojson o = ojson::object();
  // ordered_json keeps insertion order, so the map's order becomes the order in the file.
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

ojson deviceToJSON(const DeviceRecord& d) {
  ojson o = ojson::object();
  o["id"] = d.ID;
  o["reader"] = d.Reader;
  o["hardware_name"] = d.HardwareName;
  o["friendly_name"] = d.FriendlyName;
  // Written only when true; on reading, an absent member leaves the record's initial value.
  if (d.FriendlyNameConfirmed) o["friendly_name_confirmed"] = true;
  o["atr"] = d.ATR;
  o["last_seen"] = core::formatRFC3339(d.LastSeen);
  return o;
}

// Leaves out unset members: empty text and zero numbers are skipped. The slot is optional instead,
// because 0 is a slot of its own: Slot 0 with PollDays 50 gives "slot": 0 and "poll_days": 50,
// while an unset slot writes nothing.
ojson pkcs11ToJSON(const PKCS11Settings& p) {
  ojson o = ojson::object();
  if (!p.ModulePath.empty()) o["module_path"] = p.ModulePath;
  if (!p.ConfigPath.empty()) o["config_path"] = p.ConfigPath;
  if (p.Slot) o["slot"] = *p.Slot;
  if (p.PollDays != 0) o["poll_days"] = p.PollDays;
  if (p.PollIntervalMinutes != 0) o["poll_interval_minutes"] = p.PollIntervalMinutes;
  if (!p.PersonalCNP.empty()) o["personal_cnp"] = p.PersonalCNP;
  return o;
}

// Typed member access that reports the member's name on a type mismatch.
template <class T>
void member(const ojson& o, const char* key, T& out) {
  // An absent or null member leaves out as the caller prepared it, so defaults survive older or
  // shorter files.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    // The library's message does not say which of our members failed, so the name is put in front;
    // parseState turns the exception into an error result.
    throw std::runtime_error(fmt::format("member {}: {}", key, e.what()));
  }
}

}  // namespace

// The order of the assignments is the order of members in the file. "devices", "pkcs11" and
// "saga_incasari" are written even when empty; the others only when they hold something.
std::string serializeState(const State& s) {
  ojson root = ojson::object();
  ojson devices = ojson::object();
  for (const auto& [id, d] : s.Devices) devices[id] = deviceToJSON(d);
  root["devices"] = std::move(devices);
  root["pkcs11"] = pkcs11ToJSON(s.PKCS11);
  if (!s.LastMessageIDs.empty()) root["last_message_ids"] = sortedMap(s.LastMessageIDs);
  if (!s.ZarnUploadCIFs.empty()) root["zarn_upload_cifs"] = sortedMap(s.ZarnUploadCIFs);
  if (!s.ZarnLastSync.empty()) root["zarn_last_sync"] = s.ZarnLastSync;
  if (s.LastPollUnix != 0) root["last_poll_unix"] = s.LastPollUnix;
  if (!s.LastFetchUnix.empty()) root["last_fetch_unix"] = sortedMap(s.LastFetchUnix);
  if (!s.EnabledSoftCerts.empty()) root["enabled_soft_certs"] = sortedMap(s.EnabledSoftCerts);
  if (s.AutoPollEnabled) root["auto_poll_enabled"] = true;
  if (!s.DownloadsDir.empty()) root["downloads_dir"] = s.DownloadsDir;
  root["saga_incasari"] = s.SagaIncasari;
  if (!s.IgnoredCIFs.empty()) root["ignored_cifs"] = sortedMap(s.IgnoredCIFs);
  return core::jsonText(root, 2);
}

// Builds a fresh State and returns it only if all members it reads were well formed. Exceptions
// from the JSON library and from member end in the catch below, so none of them leaves as an
// exception. Unknown members are ignored and are therefore gone after the next save.
core::Result<State> parseState(std::string_view text) {
  State s;
  try {
    ojson root = ojson::parse(text);
    if (!root.is_object()) return core::failf("config is not a JSON object");
    if (auto it = root.find("devices"); it != root.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("member devices: not an object");
      for (const auto& [key, d] : it->items()) {
        if (!d.is_object()) throw std::runtime_error(fmt::format("member devices.{}: not an object", key));
        DeviceRecord r;
        member(d, "id", r.ID);
        member(d, "reader", r.Reader);
        member(d, "hardware_name", r.HardwareName);
        member(d, "friendly_name", r.FriendlyName);
        member(d, "friendly_name_confirmed", r.FriendlyNameConfirmed);
        member(d, "atr", r.ATR);
        std::string seen;
        member(d, "last_seen", seen);
        // An absent or empty time leaves LastSeen at its initial value; text that is not RFC 3339
        // fails the whole parse.
        if (!seen.empty()) {
          auto t = core::parseRFC3339(seen);
          if (!t) throw std::runtime_error("member last_seen: " + t.error().text());
          r.LastSeen = *t;
        }
        // The record is filed under the object's key; the "id" inside it is not compared with that
        // key.
        s.Devices[key] = std::move(r);
      }
    }
    // Zero marks the two values as not given; load then puts the defaults in their place.
    s.PKCS11.PollDays = 0;
    s.PKCS11.PollIntervalMinutes = 0;
    // A member of the wrong type is an error, never dropped: the next save
    // would otherwise rewrite the user's file without it.
    if (auto it = root.find("pkcs11"); it != root.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("member pkcs11: not an object");
      member(*it, "module_path", s.PKCS11.ModulePath);
      member(*it, "config_path", s.PKCS11.ConfigPath);
      // Checked here first, because member would leave v at 0 for an absent slot and the optional
      // would then be set to slot 0.
      if (auto sl = it->find("slot"); sl != it->end() && !sl->is_null()) {
        int v = 0;
        member(*it, "slot", v);
        s.PKCS11.Slot = v;
      }
      member(*it, "poll_days", s.PKCS11.PollDays);
      member(*it, "poll_interval_minutes", s.PKCS11.PollIntervalMinutes);
      member(*it, "personal_cnp", s.PKCS11.PersonalCNP);
    }
    member(root, "last_message_ids", s.LastMessageIDs);
    member(root, "zarn_upload_cifs", s.ZarnUploadCIFs);
    member(root, "zarn_last_sync", s.ZarnLastSync);
    member(root, "last_poll_unix", s.LastPollUnix);
    member(root, "last_fetch_unix", s.LastFetchUnix);
    member(root, "enabled_soft_certs", s.EnabledSoftCerts);
    member(root, "auto_poll_enabled", s.AutoPollEnabled);
    member(root, "downloads_dir", s.DownloadsDir);
    member(root, "saga_incasari", s.SagaIncasari);
    member(root, "ignored_cifs", s.IgnoredCIFs);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  return s;
}

// Opens the store in dir, creating the folder for the owner only. A file that exists but cannot be
// read or parsed makes this fail, so no store is handed out whose first save would overwrite that
// file with defaults.
core::Result<std::unique_ptr<Store>> Store::NewStoreAt(const fs::path& dir, core::Logger& logger) {
  RETURN_IF_ERROR(core::makeDirs(dir, fs::perms(0700)));
  // What a save that was killed may have left beside the file.
  core::removeStaleTemps(dir, kTempPattern);
  std::unique_ptr<Store> s(new Store(dir / "config.json", logger));
  // Set before load, which returns early when there is no file yet.
  s->state_.PKCS11.PollDays = kDefaultPollDays;
  s->state_.PKCS11.PollIntervalMinutes = kDefaultPollInterval;
  RETURN_IF_ERROR(s->load());
  return s;
}

core::Status Store::load() {
  std::error_code ec;
  // Only a certain absence counts as a first start. If the check itself fails, the read below is
  // tried and its error is reported.
  if (!fs::exists(path_, ec) && !ec) return {};
  auto text = core::readFile(path_);
  if (!text) return core::fail(text.error());
  auto parsed = parseState(*text);
  if (!parsed) return core::fail(core::wrapf(parsed.error(), "parse config {}", path_.string()));
  // state_ is replaced only after the whole text was parsed. No lock is taken, as the store has
  // not been handed out yet.
  state_ = std::move(*parsed);
  if (state_.PKCS11.PollDays <= 0) state_.PKCS11.PollDays = kDefaultPollDays;
  if (state_.PKCS11.PollIntervalMinutes <= 0) state_.PKCS11.PollIntervalMinutes = kDefaultPollInterval;
  // A name that differs from the hardware name is taken as confirmed: hardware name "Reader A"
  // with friendly name "Office" sets the flag, while "Reader A" for both leaves it. The change is
  // in memory only and reaches the file with the next save.
  for (auto& [id, d] : state_.Devices)
    if (!d.FriendlyNameConfirmed && !d.FriendlyName.empty() && d.FriendlyName != d.HardwareName)
      d.FriendlyNameConfirmed = true;
  return {};
}

// The caller must hold mu_ exclusively, since the whole of state_ is read here. Setters change
// state_ first, so when the write fails the error is returned and the new value stays in memory.
core::Status Store::persistLocked() {
  return core::writeFileAtomic(path_, serializeState(state_), fs::perms(0600), kTempPattern);
}

std::string Store::ConfigDir() const {
  return path_.parent_path().string();
}

std::string Store::DefaultDownloadsDir() const {
  return core::pathToUtf8(path_.parent_path() / "downloads");
}

// A stored value that is empty or only white space means the default folder beside the config
// file.
std::string Store::DownloadsDir() {
  std::shared_lock lk(mu_);
  std::string d(core::trimSpace(state_.DownloadsDir));
  return d.empty() ? DefaultDownloadsDir() : d;
}

// An empty path is accepted and goes back to the default folder.
core::Status Store::SetDownloadsDir(const std::string& path) {
  std::unique_lock lk(mu_);
  state_.DownloadsDir = std::string(core::trimSpace(path));
  return persistLocked();
}

// Returns a copy, so the caller can walk it without the lock and does not see later changes.
std::map<std::string, DeviceRecord> Store::Devices() {
  std::shared_lock lk(mu_);
  return state_.Devices;
}

std::optional<DeviceRecord> Store::Device(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = state_.Devices.find(id);
  if (it == state_.Devices.end()) return std::nullopt;
  return it->second;
}

// Adds an unknown device as given and merges a known one field by field. For a stored friendly
// name "Office", a record with an empty friendly name and a new reader keeps "Office" and takes
// the reader.
core::Status Store::UpsertDevice(const DeviceRecord& rec) {
  if (rec.ID.empty()) return core::failf("device id required");
  std::unique_lock lk(mu_);
  auto it = state_.Devices.find(rec.ID);
  if (it == state_.Devices.end()) {
    state_.Devices[rec.ID] = rec;
  } else {
    DeviceRecord& cur = it->second;
    if (!rec.FriendlyName.empty()) cur.FriendlyName = rec.FriendlyName;
    if (!rec.HardwareName.empty()) cur.HardwareName = rec.HardwareName;
    // Once confirmed, a name stays confirmed; a record without the flag cannot take it back.
    cur.FriendlyNameConfirmed = cur.FriendlyNameConfirmed || rec.FriendlyNameConfirmed;
    // These describe the latest sighting, so they are overwritten even by empty values.
    cur.Reader = rec.Reader;
    cur.ATR = rec.ATR;
    cur.LastSeen = rec.LastSeen;
  }
  return persistLocked();
}

// Also forgets the device's last message id. An empty id is accepted and does nothing, while an
// unknown one erases nothing and still saves.
core::Status Store::RemoveDevice(const std::string& id) {
  if (id.empty()) return {};
  std::unique_lock lk(mu_);
  state_.Devices.erase(id);
  state_.LastMessageIDs.erase(id);
  return persistLocked();
}

core::Status Store::UpdateFriendlyName(const std::string& id, const std::string& name) {
  if (id.empty()) return core::failf("device id required");
  std::unique_lock lk(mu_);
  auto it = state_.Devices.find(id);
  if (it == state_.Devices.end()) return core::failf("device not found");
  it->second.FriendlyName = name;
  // A name set through this method counts as confirmed even if it equals the hardware name.
  it->second.FriendlyNameConfirmed = true;
  return persistLocked();
}

std::map<std::string, std::string> Store::LastMessageIDs() {
  std::shared_lock lk(mu_);
  return state_.LastMessageIDs;
}

// An empty messageID removes the entry instead of storing empty text. The id need not belong to a
// stored device.
core::Status Store::UpdateLastMessageID(const std::string& id, const std::string& messageID) {
  if (id.empty()) return core::failf("device id required");
  std::unique_lock lk(mu_);
  if (messageID.empty())
    state_.LastMessageIDs.erase(id);
  else
    state_.LastMessageIDs[id] = messageID;
  return persistLocked();
}

// Applies the same floor as load and UpdatePKCS11Settings to a copy, so both numbers come back as
// at least 1: 0 days becomes 50 and 0 minutes becomes 60.
PKCS11Settings Store::GetPKCS11Settings() {
  std::shared_lock lk(mu_);
  PKCS11Settings s = state_.PKCS11;
  if (s.PollDays < 1) s.PollDays = kDefaultPollDays;
  if (s.PollIntervalMinutes < 1) s.PollIntervalMinutes = kDefaultPollInterval;
  return s;
}

// Replaces the settings as a whole, slot and paths included. A caller that wants to change one
// member starts from GetPKCS11Settings, or the others are lost.
core::Status Store::UpdatePKCS11Settings(const PKCS11Settings& in) {
  std::unique_lock lk(mu_);
  state_.PKCS11 = in;
  if (state_.PKCS11.PollDays <= 0) state_.PKCS11.PollDays = kDefaultPollDays;
  if (state_.PKCS11.PollIntervalMinutes <= 0) state_.PKCS11.PollIntervalMinutes = kDefaultPollInterval;
  return persistLocked();
}

core::Status Store::UpdatePersonalCNP(const std::string& cnp) {
  std::unique_lock lk(mu_);
  state_.PKCS11.PersonalCNP = cnp;
  return persistLocked();
}

int64_t Store::GetLastPollUnix() {
  std::shared_lock lk(mu_);
  return state_.LastPollUnix;
}

core::Status Store::SetLastPollUnix(int64_t ms) {
  std::unique_lock lk(mu_);
  state_.LastPollUnix = ms;
  return persistLocked();
}

// 0 stands for an id with no recorded fetch.
int64_t Store::GetLastFetchUnix(const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = state_.LastFetchUnix.find(id);
  return it == state_.LastFetchUnix.end() ? 0 : it->second;
}

core::Status Store::SetLastFetchUnix(const std::string& id, int64_t ms) {
  if (id.empty()) return core::failf("device id required");
  std::unique_lock lk(mu_);
  state_.LastFetchUnix[id] = ms;
  return persistLocked();
}

bool Store::GetAutoPollEnabled() {
  std::shared_lock lk(mu_);
  return state_.AutoPollEnabled;
}

core::Status Store::SetAutoPollEnabled(bool on) {
  std::unique_lock lk(mu_);
  state_.AutoPollEnabled = on;
  return persistLocked();
}

std::map<std::string, bool> Store::GetEnabledSoftCerts() {
  std::shared_lock lk(mu_);
  return state_.EnabledSoftCerts;
}

// Switching off erases the entry rather than storing false, so the map does not grow with
// certificates that were once enabled.
core::Status Store::SetSoftCertEnabled(const std::string& thumbprint, bool on) {
  if (thumbprint.empty()) return core::failf("thumbprint required");
  std::unique_lock lk(mu_);
  if (on)
    state_.EnabledSoftCerts[thumbprint] = true;
  else
    state_.EnabledSoftCerts.erase(thumbprint);
  return persistLocked();
}

// Trims the code just as SetCIFIgnored does, so " 123 " finds "123". An entry that the file holds
// as false counts as not ignored.
bool Store::IsCIFIgnored(const std::string& cif) {
  std::string key(core::trimSpace(cif));
  std::shared_lock lk(mu_);
  auto it = state_.IgnoredCIFs.find(key);
  return it != state_.IgnoredCIFs.end() && it->second;
}

// The result follows the map's key order and leaves out entries stored as false.
std::vector<std::string> Store::IgnoredCIFs() {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : state_.IgnoredCIFs)
    if (v) out.push_back(k);
  return out;
}

// A code of only white space is refused, since trimming leaves no key.
core::Status Store::SetCIFIgnored(const std::string& cif, bool on) {
  std::string key(core::trimSpace(cif));
  if (key.empty()) return core::failf("cif required");
  std::unique_lock lk(mu_);
  if (on)
    state_.IgnoredCIFs[key] = true;
  else
    state_.IgnoredCIFs.erase(key);
  return persistLocked();
}

std::map<std::string, bool> Store::GetZarnUploadCIFs() {
  std::shared_lock lk(mu_);
  return state_.ZarnUploadCIFs;
}

core::Status Store::SetZarnUploadCIF(const std::string& cif, bool on) {
  if (cif.empty()) return core::failf("cif required");
  std::unique_lock lk(mu_);
  if (on)
    state_.ZarnUploadCIFs[cif] = true;
  else
    state_.ZarnUploadCIFs.erase(cif);
  return persistLocked();
}

std::string Store::GetZarnLastSync() {
  std::shared_lock lk(mu_);
  return state_.ZarnLastSync;
}

core::Status Store::SetZarnLastSync(const std::string& v) {
  std::unique_lock lk(mu_);
  state_.ZarnLastSync = v;
  return persistLocked();
}

sagaexport::IncasariConfig Store::SagaIncasari() {
  std::shared_lock lk(mu_);
  return state_.SagaIncasari;
}

core::Status Store::SetSagaIncasari(const sagaexport::IncasariConfig& c) {
  std::unique_lock lk(mu_);
  state_.SagaIncasari = c;
  return persistLocked();
}

// Changes the one flag under the lock. Reading the settings and writing them back through
// SetSagaIncasari could undo a change made in between.
core::Status Store::SetSagaIncasariGenereaza(bool on) {
  std::unique_lock lk(mu_);
  state_.SagaIncasari.Genereaza = on;
  return persistLocked();
}

namespace {

// The form in which receipt rules are matched to invoices (NormalizeCIF of
// the invoice party code): trimmed, upper case, without spaces, "-" and ".",
// and without a leading "RO".
std::string rulesCIF(std::string_view cif) {
  std::string out;
  for (char c : core::toUpperASCII(core::trimSpace(cif)))
    if (c != ' ' && c != '-' && c != '.') out.push_back(c);
  // The prefix goes last, after case and separators are settled: " r.o. 12-34 " becomes "RO1234"
  // and then "1234". Only one "RO" is removed.
  if (out.starts_with("RO")) out.erase(0, 2);
  return out;
}

}  // namespace

core::Status Store::RemoveSagaIncasariFirma(const std::string& cif) {
  std::unique_lock lk(mu_);
  // Every entry that would still match the removed company goes, in
  // whatever form its code was typed; a code that normalises to nothing
  // removes only its exact entry.
  const std::string key = rulesCIF(cif);
  std::erase_if(state_.SagaIncasari.Firme, [&](const sagaexport::FirmaIncasari& f) {
    // Removing "RO 123" drops entries typed as "123" and as "ro123". For "RO" the key is empty,
    // and comparing keys would also hit other codes that normalise to nothing, hence the exact
    // comparison.
    return key.empty() ? f.CIF == cif : rulesCIF(f.CIF) == key;
  });
  return persistLocked();
}

namespace {

// Strips all quotes of either kind from both ends without asking for pairs, so "'abc and 'abc'
// both give abc. Quotes inside the text stay.
std::string stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

// Reads key=value lines and keeps the two keys it knows, in any letter case; when a key is
// repeated, the last line wins. Section headers are skipped like comments, so a key counts in
// whichever section it stands.
core::Result<std::optional<UploadConfig>> parseUploadConfig(std::string_view text) {
  UploadConfig cfg;
  size_t pos = 0;
  // The last line needs no newline: end then becomes text.size() and pos moves one past it, which
  // ends the loop. Text that does end in a newline gives one more empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    // Measured before trimming and fails the whole parse; a line of exactly 65536 bytes still
    // passes.
    if (raw.size() > 65536) return core::failf("bufio.Scanner: token too long");
    pos = end + 1;
    std::string_view line = core::trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // Split at the first "=", so a value may contain more of them: "upload_token=a=b" gives "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = core::toLowerASCII(core::trimSpace(line.substr(0, eq)));
    std::string value = stripQuotes(core::trimSpace(line.substr(eq + 1)));
    if (key == "upload_url")
      cfg.URL = value;
    else if (key == "upload_token")
      cfg.Token = value;
  }
  // Without an address there is no configuration, even if a token was given.
  if (cfg.URL.empty()) return std::optional<UploadConfig>{};
  return std::optional<UploadConfig>{cfg};
}

// A file that does not exist gives an empty optional and no error; one that exists but cannot be
// read is an error.
core::Result<std::optional<UploadConfig>> LoadUploadConfigFrom(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<UploadConfig>{};
  auto text = core::readFile(file);
  if (!text) return core::fail(text.error());
  return parseUploadConfig(*text);
}

// Looks beside the executable, not in the store's folder, so this works without a Store.
core::Result<std::optional<UploadConfig>> LoadUploadConfig() {
  auto exe = core::executablePath();
  if (exe.empty()) return core::failf("locate executable");
  return LoadUploadConfigFrom(exe.parent_path() / "config.ini");
}

}  // namespace norvane::config
