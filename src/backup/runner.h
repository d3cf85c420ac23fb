#pragma once
// The sending side of backups: one run of a job delivers the changed files of its source folder to each of its
// destinations in turn and sums the outcome up in one line of text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "backup/jobs.h"

namespace tessary::backup {

inline constexpr std::chrono::seconds BACKUP_HTTP_TIMEOUT{3600};
inline constexpr std::size_t REJECT_BODY_LIMIT = 140;
// Replies of the destination are read into memory up to this size (a refusal's text is cut far shorter).
inline constexpr std::size_t BACKUP_REPLY_LIMIT = 64u << 10;
inline constexpr std::size_t UPLOAD_CHUNK_SIZE = 4096;

// Runs the job once and returns its result text. Never throws for a destination's failure.
std::string run_backup_job(const BackupJob& job);

// A manual run: the job is already marked running; records the outcome and clears the mark.
void run_backup_now(BackupJob job);

#ifdef TESSARY_TEST_SEAMS
// Test builds: called as each step of a destination's turn starts (destination id, step name); what it throws
// ends that step as a failure would.
using RunStepHook = std::function<void(const std::string& dest, std::string_view step)>;
void set_run_step_hook(RunStepHook hook);
#endif

// The "rejected" text of a refusal's body: UTF-8 with invalid bytes replaced, line feeds as blanks, the first
// REJECT_BODY_LIMIT characters.
std::string reject_body_text(std::string_view body);

}  // namespace tessary::backup
