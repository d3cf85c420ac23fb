#include "messages/outbox_sender.h"

#include "lib/error_reports.h"
#include "util/stoppable.h"

namespace tessary::messages {

namespace {
void outbox_pass() {}
}  // namespace

void run_outbox_sender(std::stop_token stop) {
  while (util::sleep_for(stop, std::chrono::seconds(25))) lib::run_guarded(outbox_pass);
}

}  // namespace tessary::messages
