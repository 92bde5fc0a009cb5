// The facade's cloud-sync operations: the companies chosen for sync, the
// last sync time, the sync service's status and its wake-up.
#include "app/spv_service.h"

namespace norvane::app {

void SpvService::startZarnSync(const core::AppContext& ctx) {
  if (!syncService_) return;
  syncService_->SetContext(ctx);
  syncService_->SetEmitter([ctx](const std::string& name, const nlohmann::json& payload) { ctx.Emit(name, payload); });
  syncService_->Start();
}

void SpvService::stopZarnSync() {
  if (syncService_) syncService_->Stop();
}

zarnsync::SyncStatus SpvService::GetZarnSyncStatus() {
  if (!syncService_) return {};
  return syncService_->GetStatus();
}

void SpvService::TriggerZarnSync() {
  if (syncService_) syncService_->TriggerSync();
}

std::map<std::string, bool> SpvService::GetZarnUploadCIFs() {
  return cfg_->GetZarnUploadCIFs();
}

core::Status SpvService::SetZarnUploadCIF(const std::string& cif, bool on) {
  return cfg_->SetZarnUploadCIF(cif, on);
}

std::string SpvService::GetZarnLastSync() {
  return cfg_->GetZarnLastSync();
}

core::Status SpvService::SetZarnLastSync(const std::string& v) {
  return cfg_->SetZarnLastSync(v);
}

}  // namespace norvane::app
