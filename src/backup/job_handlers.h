#pragma once
// The routes through which this device's own UI manages its backup jobs, and the job views they show.

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/jobs.h"
#include "server/route_context.h"

namespace tessary::backup {

inline constexpr std::size_t PREVIEW_FILE_LIMIT = 500;
inline constexpr const char* MANAGE_REFUSED = "Backups can only be managed from this device";

// The first node with this id whose name is neither empty nor "Unknown".
std::optional<std::string> device_name_from_list(const std::vector<nlohmann::json>& nodes, const std::string& id);
// The node list's name, else the stored one, else "Device …" and the id's last 7 characters.
std::string destination_display_name(const std::vector<nlohmann::json>& nodes, const std::string& id,
                                     const std::map<std::string, std::string>& dest_names);
std::map<std::string, std::string> snapshot_dest_names(const std::vector<std::string>& destinations);
// The stored record of each job with `next_run`, `running`, `progress` and `dest_display`.
nlohmann::json backup_job_views(const std::vector<BackupJob>& jobs, std::chrono::system_clock::time_point now);

server::HttpResponse handle_list_backup_jobs(server::RequestContext& ctx);
server::HttpResponse handle_create_backup_job(server::RequestContext& ctx);
server::HttpResponse handle_update_backup_job(server::RequestContext& ctx);
server::HttpResponse handle_delete_backup_job(server::RequestContext& ctx);
server::HttpResponse handle_run_backup_job(server::RequestContext& ctx);
server::HttpResponse handle_cancel_backup_job(server::RequestContext& ctx);
server::HttpResponse handle_set_backup_job_enabled(server::RequestContext& ctx);
server::HttpResponse handle_backup_preview(server::RequestContext& ctx);

}  // namespace tessary::backup
