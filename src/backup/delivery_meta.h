#pragma once
// The description ("meta") of one delivery of a backup: written by the sender, read by the receiver.
//
// A destination reads at most MAX_META_BYTES of it. Its size grows with the files it names (a digest per file
// sent, and with pruning every file the sender has), so a sender plans a large run as several deliveries, each
// described within that size, and a receiver reads the text straight into the maps it needs, without a tree of
// it beside them.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/delta.h"
#include "backup/received.h"

namespace tessary::backup {

// The "meta" part of a delivery is read into memory; beyond this it is refused.
inline constexpr std::size_t MAX_META_BYTES = 16u << 20;

// The members every delivery of one run carries.
struct MetaFrame {
  std::string source_device;
  std::string source_name;
  std::string folder;
  bool compress = true;
};

// Compact JSON with the members in byte order; `keep` (every key of the state) only when given.
std::string delivery_meta_text(const MetaFrame& frame, const std::map<std::string, std::string>& hashes,
                               const BackupState* keep);

// The changed files as consecutive runs of deliveries, each described within `limit` bytes when every file's
// digest is listed. The keep list goes with the last delivery when the two fit together within the limit (that
// delivery may then hold no file); when the keep list alone does not fit, `keep_fits` is false and no delivery
// carries it.
struct DeliveryPlan {
  std::vector<std::size_t> ends;  // delivery i holds changed[ends[i-1] (0 for the first) .. ends[i])
  bool keep_fits = false;
};
DeliveryPlan plan_deliveries(const MetaFrame& frame, const std::vector<std::string_view>& changed,
                             const BackupState* keep, std::size_t limit = MAX_META_BYTES);

// A delivery's meta as the receiver reads it: members of another type than their own read as absent; `hashes`
// only when every member value is text (else empty); `keep` only when it is an array (its text elements, '\'
// as '/').
struct ReceivedMeta {
  std::optional<std::string> source_name;
  std::optional<std::string> folder;
  std::optional<bool> compress;
  DigestMap hashes;
  std::optional<KeepSet> keep;
};
// None when the text is not valid JSON (a value that is not an object has no members).
std::optional<ReceivedMeta> read_received_meta(std::string_view text);

}  // namespace tessary::backup
