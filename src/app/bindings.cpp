// The five objects the UI calls, bound by name.
#include "api/api_service.h"
#include "app/app.h"
#include "auth/auth_service.h"
#include "sagaexport/service.h"

namespace norvane::app {

// Registers the object names first, then attaches operations to two of them. Each Bind ties an
// object name and an operation name to a service instance and one of its member functions. The
// operation name is a separate string, so renaming a C++ method leaves the name the UI calls as it
// was until the string is changed too. The bindings refer to the caller's objects, so spv,
// exporter and hub have to outlive the calls made through the bridge.
void BindObjects(shell::Bridge& bridge, SpvService& spv, sagaexport::Service* exporter, shell::EventHub& hub,
                 bool testHooks) {
  // All five names are added whatever services exist. The operations of auth.AuthService and
  // api.ApiService come from BindCloudObjects, and updater.UpdateService receives just its name in
  // this function.
  bridge.AddObject("auth.AuthService");
  bridge.AddObject("api.ApiService");
  bridge.AddObject("updater.UpdateService");
  bridge.AddObject("main.SpvService");
  bridge.AddObject("sagaexport.Service");
  // Each service's operations are bound here as it lands, one line each:
  //   bridge.Bind("main.SpvService", "GetSettings", &spv, &SpvService::GetSettings);
  {
    // The same spelling as in the AddObject call above; the two strings are what link these
    // operations to that object.
    const std::string s = "main.SpvService";
    // Polls.
    bridge.Bind(s, "SyncAll", &spv, &SpvService::SyncAll);
    bridge.Bind(s, "SyncDevice", &spv, &SpvService::SyncDevice);
    bridge.Bind(s, "FetchMaxDevice", &spv, &SpvService::FetchMaxDevice);
    bridge.Bind(s, "FetchMaxCIF", &spv, &SpvService::FetchMaxCIF);
    bridge.Bind(s, "GetLastPollTime", &spv, &SpvService::GetLastPollTime);
    bridge.Bind(s, "IsPollRunning", &spv, &SpvService::IsPollRunning);
    bridge.Bind(s, "NotifyFrontendReady", &spv, &SpvService::NotifyFrontendReady);
    // Tokens, messages, documents and companies.
    bridge.Bind(s, "ListDevices", &spv, &SpvService::ListDevices);
    bridge.Bind(s, "StorePassword", &spv, &SpvService::StorePassword);
    bridge.Bind(s, "SetFriendlyName", &spv, &SpvService::SetFriendlyName);
    bridge.Bind(s, "SearchMessages", &spv, &SpvService::SearchMessages);
    bridge.Bind(s, "SearchMessagesPage", &spv, &SpvService::SearchMessagesPage);
    bridge.Bind(s, "SearchMessagesCount", &spv, &SpvService::SearchMessagesCount);
    bridge.Bind(s, "GetUniqueCIFs", &spv, &SpvService::GetUniqueCIFs);
    bridge.Bind(s, "GetUniqueMonths", &spv, &SpvService::GetUniqueMonths);
    bridge.Bind(s, "GetUniqueTypes", &spv, &SpvService::GetUniqueTypes);
    bridge.Bind(s, "GetMessagePDF", &spv, &SpvService::GetMessagePDF);
    bridge.Bind(s, "SaveFileAs", &spv, &SpvService::SaveFileAs);
    bridge.Bind(s, "OpenFile", &spv, &SpvService::OpenFile);
    bridge.Bind(s, "GetCIFsWithLabels", &spv, &SpvService::GetCIFsWithLabels);
    bridge.Bind(s, "SetCIFLabel", &spv, &SpvService::SetCIFLabel);
    bridge.Bind(s, "RemoveCompany", &spv, &SpvService::RemoveCompany);
    bridge.Bind(s, "RestoreCompany", &spv, &SpvService::RestoreCompany);
    bridge.Bind(s, "IgnoredCompanies", &spv, &SpvService::IgnoredCompanies);
    // Holds the same text as s, so the operations below join the polls and messages on
    // main.SpvService rather than forming a sixth object.
    const std::string o = "main.SpvService";
    bridge.Bind(o, "GetZarnSyncStatus", &spv, &SpvService::GetZarnSyncStatus);
    bridge.Bind(o, "TriggerZarnSync", &spv, &SpvService::TriggerZarnSync);
    bridge.Bind(o, "GetZarnUploadCIFs", &spv, &SpvService::GetZarnUploadCIFs);
    bridge.Bind(o, "SetZarnUploadCIF", &spv, &SpvService::SetZarnUploadCIF);
    bridge.Bind(o, "GetZarnLastSync", &spv, &SpvService::GetZarnLastSync);
    bridge.Bind(o, "SetZarnLastSync", &spv, &SpvService::SetZarnLastSync);
  }
  // A null exporter skips these operations, while the name sagaexport.Service stays registered
  // from the top of the function.
  if (exporter) {
    using sagaexport::Service;
    const std::string e = "sagaexport.Service";
    bridge.Bind(e, "ScanPath", exporter, &Service::ScanPath);
    bridge.Bind(e, "ScanFolder", exporter, &Service::ScanFolder);
    bridge.Bind(e, "RefreshSummaries", exporter, &Service::RefreshSummaries);
    bridge.Bind(e, "Generate", exporter, &Service::Generate);
    bridge.Bind(e, "GeneratePDF", exporter, &Service::GeneratePDF);
    bridge.Bind(e, "PickFolder", exporter, &Service::PickFolder);
    bridge.Bind(e, "RevealFile", exporter, &Service::RevealFile);
    bridge.Bind(e, "PrepareRenderer", exporter, &Service::PrepareRenderer);
    bridge.Bind(e, "IncasariSettings", exporter, &Service::IncasariSettings);
    bridge.Bind(e, "SaveIncasariSettings", exporter, &Service::SaveIncasariSettings);
    bridge.Bind(e, "SetGenereazaIncasari", exporter, &Service::SetGenereazaIncasari);
  }

  // The test object exists just when testHooks is true; otherwise neither its name nor Emit is
  // registered.
  if (testHooks) {
    bridge.AddObject("test.Test");
    // Passes the caller's event name and payload on to the hub as they come, with no list of
    // permitted names. The lambda captures hub by reference, so the hub must still exist whenever
    // Emit is called.
    bridge.Bind("test.Test", "Emit",
                [&hub](const std::string& name, const shell::json& payload) { hub.Emit(name, payload); });
  }
}

// Adds operations to names that BindObjects registers and adds no names itself. The two pointers
// are tested separately, so either service may be null without affecting the other one's
// operations.
void BindCloudObjects(shell::Bridge& bridge, auth::AuthService* auth, api::ApiService* api) {
  if (auth) {
    using auth::AuthService;
    bridge.Bind("auth.AuthService", "IsLoggedIn", auth, &AuthService::IsLoggedIn);
    bridge.Bind("auth.AuthService", "Login", auth, &AuthService::Login);
    bridge.Bind("auth.AuthService", "Logout", auth, &AuthService::Logout);
  }
  if (api) {
    bridge.Bind("api.ApiService", "GetMe", api, &api::ApiService::GetMe);
    bridge.Bind("api.ApiService", "GetApp", api, &api::ApiService::GetApp);
  }
}

}  // namespace norvane::app
