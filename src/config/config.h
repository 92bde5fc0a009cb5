/*
 * Declares the settings kept in config.json, the class that holds them at run time, and a separate
 * reader for the upload endpoint. State gathers what is saved, and serializeState and parseState
 * turn it into text and back. A Store comes from NewStoreAt and keeps one State beside a shared
 * mutex. Its getters return values, not references, so a change has to go through a setter.
 * UploadConfig is not part of State and has its own load functions.
 */
#pragma once
// The user's settings and small persistent state in config.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "sagaexport/rules.h"

namespace norvane::config {

struct DeviceRecord {
  std::string ID;
  std::string Reader;
  std::string HardwareName;
  std::string FriendlyName;
  bool FriendlyNameConfirmed = false;
  std::string ATR;
  core::SysTime LastSeen{};
  // Compares every field, LastSeen included, so two records of one device seen at different times
  // are unequal.
  bool operator==(const DeviceRecord&) const = default;
};

struct PKCS11Settings {
  std::string ModulePath;
  std::string ConfigPath;
  // Empty and 0 are different values: no slot chosen is not slot 0, and operator== tells them
  // apart.
  std::optional<int> Slot;
  int PollDays = 50;
  int PollIntervalMinutes = 60;
  std::string PersonalCNP;
  bool operator==(const PKCS11Settings&) const = default;
};

struct State {
  std::map<std::string, DeviceRecord> Devices;
  PKCS11Settings PKCS11;
  std::map<std::string, std::string> LastMessageIDs;
  // A key has three possible cases: absent, false and true. Check the value as well as the
  // presence, and look up with find, since operator[] would insert a false entry.
  std::map<std::string, bool> ZarnUploadCIFs;
  std::string ZarnLastSync;
  int64_t LastPollUnix = 0;
  std::map<std::string, int64_t> LastFetchUnix;
  std::map<std::string, bool> EnabledSoftCerts;
  bool AutoPollEnabled = false;
  std::string DownloadsDir;
  sagaexport::IncasariConfig SagaIncasari;
  std::map<std::string, bool> IgnoredCIFs;
};

// The file form of a state, exactly as written to config.json.
std::string serializeState(const State& s);
core::Result<State> parseState(std::string_view text);

class Store : public sagaexport::RulesStore {
 public:
  // Opens (or prepares) config.json in `dir` (the program's is
  // <user config>/norvane).
  static core::Result<std::unique_ptr<Store>> NewStoreAt(const std::filesystem::path& dir, core::Logger& logger);

  // Const members cannot lock mu_, because it is not mutable. A method that needs the lock has to
  // be non-const, as the getters below are.
  std::string ConfigDir() const;
  std::string DefaultDownloadsDir() const;
  std::string DownloadsDir();
  core::Status SetDownloadsDir(const std::string& path);

  std::map<std::string, DeviceRecord> Devices();
  std::optional<DeviceRecord> Device(const std::string& id);
  core::Status UpsertDevice(const DeviceRecord& rec);
  core::Status RemoveDevice(const std::string& id);
  core::Status UpdateFriendlyName(const std::string& id, const std::string& name);
  std::map<std::string, std::string> LastMessageIDs();
  core::Status UpdateLastMessageID(const std::string& id, const std::string& messageID);

  PKCS11Settings GetPKCS11Settings();
  core::Status UpdatePKCS11Settings(const PKCS11Settings& s);
  core::Status UpdatePersonalCNP(const std::string& cnp);
  int64_t GetLastPollUnix();
  core::Status SetLastPollUnix(int64_t ms);
  int64_t GetLastFetchUnix(const std::string& id);
  core::Status SetLastFetchUnix(const std::string& id, int64_t ms);
  bool GetAutoPollEnabled();
  core::Status SetAutoPollEnabled(bool on);
  std::map<std::string, bool> GetEnabledSoftCerts();
  core::Status SetSoftCertEnabled(const std::string& thumbprint, bool on);

  bool IsCIFIgnored(const std::string& cif);
  std::vector<std::string> IgnoredCIFs();
  core::Status SetCIFIgnored(const std::string& cif, bool on);
  std::map<std::string, bool> GetZarnUploadCIFs();
  core::Status SetZarnUploadCIF(const std::string& cif, bool on);
  std::string GetZarnLastSync();
  core::Status SetZarnLastSync(const std::string& v);

  sagaexport::IncasariConfig SagaIncasari() override;
  core::Status SetSagaIncasari(const sagaexport::IncasariConfig& c) override;
  core::Status SetSagaIncasariGenereaza(bool on) override;
  core::Status RemoveSagaIncasariFirma(const std::string& cif);

 private:
  // Private, so outside code gets a Store through NewStoreAt. The logger is held by reference and
  // must outlive the store.
  Store(std::filesystem::path path, core::Logger& logger) : path_(std::move(path)), logger_(logger) {}
  core::Status load();
  core::Status persistLocked();

  std::filesystem::path path_;
  core::Logger& logger_;
  // A mutex can be neither copied nor moved, and so neither can a Store; it is passed around by
  // its unique_ptr.
  std::shared_mutex mu_;
  State state_;
};

// "config.ini" beside the executable: the upload endpoint. No file, or no
// URL in it, gives no configuration and no error.
struct UploadConfig {
  std::string URL;
  std::string Token;
};
// There are three outcomes: an error, success with an empty optional, and success with a value.
// Test the Result first, then the optional.
core::Result<std::optional<UploadConfig>> LoadUploadConfig();
core::Result<std::optional<UploadConfig>> LoadUploadConfigFrom(const std::filesystem::path& file);
core::Result<std::optional<UploadConfig>> parseUploadConfig(std::string_view text);

}  // namespace norvane::config
