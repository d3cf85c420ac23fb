/*
 * Posts wire messages to other devices in two ways. One message for several targets goes through a
 * small pool of threads that draw indexes from a shared counter; several messages for one device
 * go through a returned closure that keeps the route and the reachability between calls. Failures
 * of the remote client become a plain false on the first path, and refused or unreachable on the
 * second.
 */
#include "messages/delivery.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "remote/peer_client.h"

#ifdef TESSARY_TEST_SEAMS
#include <cstdlib>
#include <mutex>
#endif

using nlohmann::json;

namespace tessary::messages {

#ifdef TESSARY_TEST_SEAMS
namespace {
std::mutex lost_lock;
std::optional<long> lost_left;

// Asked only after a delivery was accepted, so failed ones use up none of the count. With the
// variable at 2, the first two messages return true and the third false; unset or not a number
// counts as 0.
bool lose_this_reply(const json& wire) {
  if (!wire.is_object() || !wire.contains("id")) return false;  // notices are not retried; only messages
  std::lock_guard guard(lost_lock);
  if (!lost_left) {
    const char* v = std::getenv("TESSARY_TEST_LOSE_DELIVERY_REPLIES");
    lost_left = v ? std::strtol(v, nullptr, 10) : 0;
  }
  if (*lost_left <= 0) return false;
  --*lost_left;
  return true;
}
}  // namespace

void reset_lost_replies_for_tests() {
  std::lock_guard guard(lost_lock);
  lost_left.reset();
}
#endif

bool deliver_to_device(const std::string& device_id, const json& wire) {
  const bool accepted = !remote::deliver_message_to_peer(device_id, wire).has_value();
#ifdef TESSARY_TEST_SEAMS
  if (accepted && lose_this_reply(wire)) return false;
#endif
  return accepted;
}

DeliverOne open_device(const std::string& device_id) {
  // The route (address, token) is worked out on the first message and kept; a device that cannot be reached
  // answers every later message unreachable without another attempt.
  auto route = std::make_shared<std::optional<remote::OrApiError<remote::MessageRoute>>>();
  // Shared pointers, because copies of the returned std::function must see one state. Nothing
  // locks it, so calls have to come one after another.
  auto reachable = std::make_shared<bool>(true);
  return [device_id, route, reachable](const json& wire) {
    if (!*reachable) return Delivery::unreachable;
    if (!*route) *route = remote::message_route(device_id);
    if (!**route) {
      *reachable = false;
      return Delivery::unreachable;
    }
    const auto failure = remote::deliver_message_on(***route, wire);
    if (failure && failure->message != remote::DID_NOT_ACCEPT) {
      *reachable = false;
      return Delivery::unreachable;
    }
    if (failure) return Delivery::refused;
#ifdef TESSARY_TEST_SEAMS
    if (lose_this_reply(wire)) return Delivery::refused;
#endif
    return Delivery::accepted;
  };
}

std::vector<bool> deliver_to_all(const std::vector<Target>& targets, const json& wire) {
  // char instead of bool: a vector of bool packs its elements into shared bits, and threads
  // writing neighbouring outcomes would race.
  std::vector<char> outcomes(targets.size(), 0);
  if (targets.size() == 1) {
    outcomes[0] = deliver_to_device(targets[0].first, wire);
  } else if (!targets.empty()) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < targets.size(); i = next++)
        outcomes[i] = deliver_to_device(targets[i].first, wire);
    };
    // Declared after the counter and the closure, so its threads are joined before those go away
    // and before the outcomes are read.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(targets.size(), MAX_PARALLEL_DELIVERIES);
    try {
      for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads now: the ones started (or this one) work through the rest.
    }
    if (workers.empty()) work();
  }
  return {outcomes.begin(), outcomes.end()};
}

}  // namespace tessary::messages
