#pragma once
// A TCP relay standing in a test host's namespace: it listens on one address and port there and passes each
// connection on to a target address and port, byte for byte, both ways. It can be told to change bytes once on
// their way to the target: a man in the middle that damages a transfer without any help from either node.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tessary::test {

class TcpRelay {
 public:
  // Throws when the namespace cannot be entered or the address cannot be bound.
  TcpRelay(const std::string& netns, const std::string& listen_host, std::uint16_t listen_port,
           const std::string& target_host, std::uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The first time `from` passes towards the target (within one connection), it arrives as `to` (same length).
  void replace_once(std::string from, std::string to);
  // Whether the armed replacement has been made.
  bool replaced() const { return replaced_; }

 private:
  void serve();
  void relay(int client);

  std::string target_host_;
  std::uint16_t target_port_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;  // the armed replacement
  std::string from_, to_;
  std::atomic<bool> replaced_{false};
};

}  // namespace tessary::test
