#pragma once
// Delivering a wire message to other devices of the account over their /api/messages.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "messages/conversations.h"

namespace tessary::messages {

// How many targets of one send are delivered to at the same time.
inline constexpr std::size_t MAX_PARALLEL_DELIVERIES = 8;

// One delivery (address choice, capability token, POST): true when the device answered 2xx.
bool deliver_to_device(const std::string& device_id, const nlohmann::json& wire);
enum class Delivery { accepted, refused, unreachable };
// Delivers messages to one device, one after another.
using DeliverOne = std::function<Delivery(const nlohmann::json& wire)>;
// Messages to one device in a row: its address and capability token are fetched once, on the first message;
// once the device is found unreachable (no address, no connection, no reply) every later message is answered
// unreachable without a try. A device that answers but refuses one message is still tried with the next.
DeliverOne open_device(const std::string& device_id);

// Every target, up to MAX_PARALLEL_DELIVERIES at a time; the outcomes in target order.
std::vector<bool> deliver_to_all(const std::vector<Target>& targets, const nlohmann::json& wire);

#ifdef TESSARY_TEST_SEAMS
// Test builds: the environment variable TESSARY_TEST_LOSE_DELIVERY_REPLIES=<n> makes the first n accepted
// deliveries of text messages count as failed, as when the receiver's reply is lost on the way back.
void reset_lost_replies_for_tests();
#endif

}  // namespace tessary::messages
