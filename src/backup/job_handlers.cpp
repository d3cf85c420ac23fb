/*
 * Answers the requests that list, create, change, delete, run and cancel backup jobs, and previews
 * a source folder. Edits run in a callback given to update_backup_jobs, so they apply to the
 * stored list as it stands at that moment, and flags set in the callback tell the handler what to
 * answer. Backup state is deleted only after the store has been saved. A run goes to a detached
 * thread that holds its own copy of the job and the job's running mark.
 */
#include "backup/job_handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "backup/delta.h"
#include "backup/records.h"
#include "backup/run_state.h"
#include "backup/runner.h"
#include "backup/schedule.h"
#include "config/settings.h"
#include "discovery/device_nodes.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/rooted_folder.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;
using nlohmann::json;
namespace tessary::backup {

using server::HttpResponse;
using server::RequestContext;

namespace {

constexpr std::size_t DISPLAY_ID_TAIL = 7;

// The error_code overload makes a path that can't be examined count as no directory instead of
// throwing. A link to a directory passes.
bool is_existing_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(fs::path(path), ec);
}

// The body's definition checks, in the order the UI shows them.
std::optional<HttpResponse> check_definition(const NewJob& body) {
  if (body.destinations.empty()) return server::error_response(400, "Pick at least one destination device");
  if (!is_existing_directory(body.source_path)) return server::error_response(400, "Source folder not found");
  return std::nullopt;
}

// Copies just the fields a user edits. The id, enabled flag, run history, sizes and destination
// maps stay as they are, so an update keeps the record of past runs.
void apply_definition(BackupJob& job, const NewJob& body) {
  job.name = body.name;
  job.source_path = body.source_path;
  job.destinations = body.destinations;
  job.schedule = Schedule{body.schedule.kind, body.schedule.time, body.schedule.weekday};
  job.compress = body.compress;
  job.prune_deleted = body.prune_deleted;
}

// Counts characters, not bytes, by noting where each one starts, so the cut falls on a character
// boundary. With count 7, a text of 10 letters has starts 0 to 9 and is cut at starts[3], which
// leaves the last 7.
std::string last_chars(const std::string& text, std::size_t count) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    util::decode_utf8(text, pos);
  }
  if (starts.size() <= count) return text;
  return text.substr(starts[starts.size() - count]);
}

HttpResponse job_not_found() { return server::error_response(404, "Job not found"); }

// Depth first, each folder in the order the system lists it, a subfolder's contents right after its own entry.
// Folders are opened relative to their parent, so no path length stops the walk, and an entry that cannot be
// read is skipped alone: the rest of the tree is still counted. Links are neither entered nor counted.
struct PreviewWalk {
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  json files = json::array();

  // Uses its own stack instead of recursion, so a deep tree takes heap memory, not call stack.
  // Each level keeps its folder open because its entries are examined and opened relative to it. A
  // root that can't be opened leaves the counts at zero.
  void run(const std::string& root) {
    struct Level {
      util::UniqueFd fd;
      std::vector<util::ListedName> names;
      std::size_t next = 0;
      std::string prefix;  // "" or ending in '/'
    };
    std::vector<Level> stack;
    util::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    auto names = util::list_names(top.get());
    stack.push_back({std::move(top), std::move(names), 0, ""});
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.names.size()) {
        stack.pop_back();
        continue;
      }
      const util::ListedName& e = level.names[level.next++];
      unsigned char type = e.type;
      struct stat st {};
      bool have_stat = false;
      // Some file systems don't report the type in the listing, so it is read with a stat that
      // doesn't follow links. What is neither folder nor regular file stays DT_UNKNOWN and is
      // dropped below.
      if (type == DT_UNKNOWN) {
        if (::fstatat(level.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was listed,
        // so the link isn't entered.
        util::UniqueFd sub(::openat(level.fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        auto listed = util::list_names(sub.get());
        // Built before the push: growing the vector may move its levels, and `level.prefix` could
        // then no longer be read.
        std::string prefix = level.prefix + e.name + "/";
        stack.push_back({std::move(sub), std::move(listed), 0, std::move(prefix)});  // `level` and `e` are stale now
        continue;
      }
      if (type != DT_REG) continue;
      // A file whose size can't be read still counts as a file, with size 0.
      if (!have_stat && ::fstatat(level.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_size = 0;
      const auto size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
      ++file_count;
      total_size += size;
      // Only the list is capped: a tree of 700 files gives file_count 700 and their full total
      // size, with the first 500 listed.
      if (files.size() < PREVIEW_FILE_LIMIT) {
        std::string name = util::to_valid_utf8(level.prefix + e.name);
        std::replace(name.begin(), name.end(), '\\', '/');
        files.push_back(json{{"name", std::move(name)}, {"size", size}});
      }
    }
  }
};

}  // namespace

std::optional<std::string> device_name_from_list(const std::vector<json>& nodes, const std::string& id) {
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    const auto node_id = node.find("device_id");
    const auto name = node.find("device_name");
    // A node that doesn't fit is passed over, so a later one with the same id can still supply the
    // name: "Unknown" followed by "Laptop" gives "Laptop".
    if (node_id == node.end() || !node_id->is_string() || node_id->get<std::string>() != id) continue;
    if (name == node.end() || !name->is_string()) continue;
    const auto text = name->get<std::string>();
    if (text.empty() || text == "Unknown") continue;
    return text;
  }
  return std::nullopt;
}

std::string destination_display_name(const std::vector<json>& nodes, const std::string& id,
                                     const std::map<std::string, std::string>& dest_names) {
  if (auto name = device_name_from_list(nodes, id)) return *name;
  if (const auto stored = dest_names.find(id); stored != dest_names.end() && !stored->second.empty())
    return stored->second;
  return "Device \u2026" + last_chars(id, DISPLAY_ID_TAIL);
}

// Ids without a usable name are left out instead of getting a placeholder, so an update doesn't
// overwrite a name stored earlier.
std::map<std::string, std::string> snapshot_dest_names(const std::vector<std::string>& destinations) {
  const auto nodes = discovery::list_device_nodes();
  std::map<std::string, std::string> names;
  for (const auto& id : destinations)
    if (auto name = device_name_from_list(nodes, id)) names[id] = *name;
  return names;
}

json backup_job_views(const std::vector<BackupJob>& jobs, std::chrono::system_clock::time_point now) {
  // Fetched once and used for the destinations of all jobs, so one answer shows a device under the
  // same discovered name throughout.
  const auto nodes = discovery::list_device_nodes();
  json views = json::array();
  for (const auto& job : jobs) {
    json view = job.to_json();
    const auto next = next_run_at(job, now);
    view["next_run"] = next ? json(*next) : json(nullptr);
    view["running"] = is_job_running(job.id);
    const auto progress = job_progress(job.id);
    view["progress"] = progress ? progress->to_json() : json(nullptr);
    json display = json::array();
    for (const auto& id : job.destinations)
      display.push_back(json{{"id", id}, {"name", destination_display_name(nodes, id, job.dest_names)}});
    view["dest_display"] = std::move(display);
    views.push_back(std::move(view));
  }
  return views;
}

HttpResponse handle_list_backup_jobs(RequestContext&) {
  const auto now = std::chrono::system_clock::now();
  auto jobs = load_backup_jobs();
  if (!jobs) return server::error_response(500, jobs.error());
  return server::json_response(
      json{{"jobs", backup_job_views(*jobs, now)}, {"accept_backups", config::accepts_backups()}});
}

HttpResponse handle_create_backup_job(RequestContext& ctx) {
  const auto& body = ctx.body_as<NewJob>();
  if (auto refused = check_definition(body)) return *refused;
  BackupJob job;
  job.dest_names = snapshot_dest_names(body.destinations);
  job.id = util::random_hex(16);
  // The id is a version 4 UUID without its hyphens.
  job.id[12] = '4';
  // The variant digit must be 8, 9, a or b, so the low two bits of the random digit pick one: 'e'
  // is 14, 14 & 3 is 2, which gives 'a'.
  job.id[16] = "89ab"[std::stoi(job.id.substr(16, 1), nullptr, 16) & 3];
  apply_definition(job, body);
  auto saved = update_backup_jobs([&](std::vector<BackupJob>& jobs) {
    jobs.push_back(job);
    return true;
  });
  if (!saved) return server::error_response(500, saved.error());
  return server::json_response(json{{"status", "created"}, {"job", job.to_json()}});
}

HttpResponse handle_update_backup_job(RequestContext& ctx) {
  const auto& body = ctx.body_as<NewJob>();
  const std::string& id = ctx.param("id");
  if (auto refused = check_definition(body)) return *refused;
  const auto names_now = snapshot_dest_names(body.destinations);
  bool found = false, full_reset = false;
  std::vector<std::string> old_destinations;
  BackupJob updated;
  auto saved = update_backup_jobs([&](std::vector<BackupJob>& jobs) {
    const auto it = std::find_if(jobs.begin(), jobs.end(), [&](const BackupJob& j) { return j.id == id; });
    // False means nothing is written, yet update_backup_jobs still reports success, so `found` is
    // what tells a missing job from a saved one.
    if (it == jobs.end()) return false;
    found = true;
    // Compared before apply_definition overwrites the old values; afterwards both sides would be
    // equal and no reset would be seen.
    full_reset = it->source_path != body.source_path || it->compress != body.compress;
    old_destinations = it->destinations;
    apply_definition(*it, body);
    // A destination without a fresh name keeps its stored one; the erase below then drops names of
    // destinations no longer chosen.
    for (const auto& [dest, name] : names_now) it->dest_names[dest] = name;
    std::erase_if(it->dest_names, [&](const auto& entry) {
      return std::find(body.destinations.begin(), body.destinations.end(), entry.first) == body.destinations.end();
    });
    updated = *it;
    return true;
  });
  if (!saved) return server::error_response(500, saved.error());
  if (!found) return job_not_found();
  // A new source folder or compress setting discards the state of the whole job. Otherwise only
  // dropped destinations lose theirs: going from A and B to B and C deletes the state of A and
  // keeps that of B.
  if (full_reset) {
    delete_backup_state(id, std::nullopt);
  } else {
    for (const auto& dest : old_destinations)
      if (std::find(body.destinations.begin(), body.destinations.end(), dest) == body.destinations.end())
        delete_backup_state(id, dest);
  }
  return server::json_response(json{{"status", "updated"}, {"job", updated.to_json()}});
}

HttpResponse handle_delete_backup_job(RequestContext& ctx) {
  const std::string& id = ctx.param("id");
  std::size_t removed = 0;
  auto saved = update_backup_jobs([&](std::vector<BackupJob>& jobs) {
    removed = remove_job_by_id(jobs, id);
    // True even when no job matched, so an unknown id is answered with "deleted" and removed 0,
    // not with 404.
    return true;
  });
  if (!saved) return server::error_response(500, saved.error());
  delete_backup_state(id, std::nullopt);
  return server::json_response(json{{"status", "deleted"}, {"removed", removed}});
}

HttpResponse handle_run_backup_job(RequestContext& ctx) {
  const std::string& id = ctx.param("id");
  auto jobs = load_backup_jobs();
  if (!jobs) return server::error_response(500, jobs.error());
  const auto it = std::find_if(jobs->begin(), jobs->end(), [&](const BackupJob& j) { return j.id == id; });
  if (it == jobs->end()) return job_not_found();
  // Testing and taking the mark is one step: two requests, or a request and a scheduler tick, never both run it.
  auto mark = RunningJob::try_start(id);
  if (!mark) return server::json_response(json{{"status", "already_running"}});
  // The thread needs its own copy of the job, as `jobs` ends with this call. The mark moves along
  // and lives as long as the thread's function object; dropping it here would end the claim while
  // the run goes on.
  std::thread([job = *it, mark = std::move(*mark)]() mutable { run_backup_now(std::move(job)); }).detach();
  return server::json_response(json{{"status", "started"}});
}

HttpResponse handle_cancel_backup_job(RequestContext& ctx) {
  // The answer is the same for an unknown or idle id, as nothing here looks the job up.
  request_cancel(ctx.param("id"));
  return server::json_response(json{{"status", "cancelling"}});
}

HttpResponse handle_set_backup_job_enabled(RequestContext& ctx) {
  const std::string& id = ctx.param("id");
  const bool enabled = ctx.body_as<BackupEnabledBody>().enabled;
  bool found = false;
  auto saved = update_backup_jobs([&](std::vector<BackupJob>& jobs) {
    const auto it = std::find_if(jobs.begin(), jobs.end(), [&](const BackupJob& j) { return j.id == id; });
    if (it == jobs.end()) return false;
    found = true;
    it->enabled = enabled;
    return true;
  });
  if (!saved) return server::error_response(500, saved.error());
  if (!found) return job_not_found();
  return server::json_response(json{{"status", "ok"}, {"enabled", enabled}});
}

HttpResponse handle_backup_preview(RequestContext& ctx) {
  const std::string& path = ctx.query_as<BackupPreviewQuery>().path;
  if (!is_existing_directory(path)) return server::error_response(400, "Folder not found");
  PreviewWalk walk;
  // The whole tree is walked before the answer is sent, so the wait grows with the tree and not
  // with the listing cap.
  walk.run(path);
  return server::json_response(
      json{{"file_count", walk.file_count}, {"files", std::move(walk.files)}, {"total_size", walk.total_size}});
}

}  // namespace tessary::backup
