#include "app/background_tasks.h"

#include "app/handlers.h"
#include "auth/capability_key.h"
#include "backup/scheduler.h"
#include "discovery/account_sync.h"
#include "discovery/device_nodes.h"
#include "discovery/handlers.h"
#include "discovery/local_address.h"
#include "messages/outbox_sender.h"
#include "wgqr/vpn_address.h"

namespace tessary::app {

void BackgroundTasks::install_hooks() {
  // What the other modules take from the device list (the sign-out's reset, the device facts), before the
  // account sync fills it.
  discovery::install_discovery_hooks();
  set_node_facts({discovery::local_lan_address,
                  [](const std::optional<std::string>& configured) { return wgqr::detect_vpn_address(configured); },
                  [] { return discovery::list_device_nodes().size(); }});
}

void BackgroundTasks::start_all() {
  tasks_.push_back(std::jthread(discovery::account_sync_loop));
  tasks_.push_back(std::jthread(auth::load_capability_public_key));
  tasks_.push_back(std::jthread(backup::run_backup_scheduler));
  tasks_.push_back(std::jthread([](std::stop_token stop) { messages::run_outbox_sender(std::move(stop)); }));
}

void BackgroundTasks::stop_all() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

}  // namespace tessary::app
