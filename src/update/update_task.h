#pragma once
// The update task: checks the update feed at start-up and then on a schedule, for the life of the process.

#include <stop_token>

namespace tessary::update {

// Runs until `stop` is requested. The feed checks come with the updates subsystem; until then it only waits.
void run_update_task(std::stop_token stop);

}  // namespace tessary::update
