#pragma once
// Delivering a wire message to other devices of the account over their /api/messages.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "messages/conversations.h"

namespace tessary::messages {

// How many targets of one send are delivered to at the same time.
inline constexpr std::size_t MAX_PARALLEL_DELIVERIES = 8;

// One delivery (address choice, capability token, POST): true when the device answered 2xx.
bool deliver_to_device(const std::string& device_id, const nlohmann::json& wire);
// Every target, up to MAX_PARALLEL_DELIVERIES at a time; the outcomes in target order.
std::vector<bool> deliver_to_all(const std::vector<Target>& targets, const nlohmann::json& wire);

#ifdef TESSARY_TEST_SEAMS
// Test builds: the environment variable TESSARY_TEST_LOSE_DELIVERY_REPLIES=<n> makes the first n accepted
// deliveries of text messages count as failed, as when the receiver's reply is lost on the way back.
void reset_lost_replies_for_tests();
#endif

}  // namespace tessary::messages
