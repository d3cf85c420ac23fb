#include "backup/delivery_meta.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/json_writer.h"
#include "util/text.h"

namespace tessary::backup {

namespace {

constexpr std::size_t DIGEST_TEXT = 64 + 2;  // a SHA-256 in hex, quoted

std::size_t quoted_size(std::string_view text, std::string& scratch) {
  scratch.clear();
  util::append_json_string(scratch, text);
  return scratch.size();
}

// Reads the members a receiver needs while the parser goes through the text: only the digests and the keep
// list are held, each once.
class MetaReader {
 public:
  using json = nlohmann::json;
  ReceivedMeta meta;

  bool null() { return scalar(); }
  bool boolean(bool v) {
    scalar();
    if (at_member(Member::compress)) meta.compress = v;
    return true;
  }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& v) {
    if (depth_ == 1 && root_object_) {
      value_starts();
      if (member_ == Member::source_name) meta.source_name = std::move(v);
      if (member_ == Member::folder) meta.folder = std::move(v);
    } else if (depth_ == 2 && container_ == Member::hashes) {
      if (hashes_text_) meta.hashes.insert_or_assign(std::move(hash_key_), std::move(v));
    } else if (depth_ == 2 && container_ == Member::keep) {
      meta.keep->insert(normalised_entry_name(v));
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) root_object_ = true;
    container_starts();
    if (depth_ == 1 && root_object_ && member_ == Member::hashes) {
      container_ = Member::hashes;
      hashes_text_ = true;
    }
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1 && root_object_) {
      member_ = k == "source_name" ? Member::source_name
                : k == "folder"    ? Member::folder
                : k == "compress"  ? Member::compress
                : k == "hashes"    ? Member::hashes
                : k == "keep"      ? Member::keep
                                   : Member::other;
    } else if (depth_ == 2 && container_ == Member::hashes) {
      hash_key_ = std::move(k);
    }
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) {
    container_starts();
    if (depth_ == 1 && root_object_ && member_ == Member::keep) {
      container_ = Member::keep;
      meta.keep.emplace();
    }
    ++depth_;
    return true;
  }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  void finish() {
    if (!hashes_text_) meta.hashes.clear();
  }

 private:
  enum class Member { none, source_name, folder, compress, hashes, keep, other };

  int depth_ = 0;
  bool root_object_ = false;
  Member member_ = Member::none;     // the member of the root object whose value comes next or is open
  Member container_ = Member::none;  // hashes or keep while its value is the open container at depth 2
  bool hashes_text_ = true;          // every member value of the last `hashes` so far is text
  std::string hash_key_;

  bool at_member(Member m) const { return depth_ == 1 && root_object_ && member_ == m; }

  // A member of the root object gets a new value: a later one replaces an earlier one, as in a JSON tree.
  void value_starts() {
    switch (member_) {
      case Member::source_name: meta.source_name.reset(); break;
      case Member::folder: meta.folder.reset(); break;
      case Member::compress: meta.compress.reset(); break;
      case Member::hashes:
        meta.hashes.clear();
        hashes_text_ = false;
        break;
      case Member::keep: meta.keep.reset(); break;
      default: break;
    }
  }

  // A value other than text, or the start of a container: a member value of `hashes` that is not text spoils
  // the whole map.
  bool scalar() {
    if (depth_ == 1 && root_object_) value_starts();
    if (depth_ == 2 && container_ == Member::hashes) {
      hashes_text_ = false;
      meta.hashes.clear();
    }
    return true;
  }
  void container_starts() { scalar(); }

  bool end() {
    --depth_;
    if (depth_ == 1) container_ = Member::none;
    return true;
  }
};

}  // namespace

std::string delivery_meta_text(const MetaFrame& frame, const std::map<std::string, std::string>& hashes,
                               const BackupState* keep) {
  std::string out;
  out += R"({"compress":)";
  out += frame.compress ? "true" : "false";
  out += R"(,"folder":)";
  util::append_json_string(out, frame.folder);
  out += R"(,"hashes":{)";
  bool first = true;
  for (const auto& [path, digest] : hashes) {
    if (!first) out += ',';
    first = false;
    util::append_json_string(out, path);
    out += ':';
    util::append_json_string(out, digest);
  }
  out += '}';
  if (keep != nullptr) {
    out += R"(,"keep":[)";
    first = true;
    for (const auto& [path, _] : *keep) {
      if (!first) out += ',';
      first = false;
      util::append_json_string(out, path);
    }
    out += ']';
  }
  out += R"(,"source_device":)";
  util::append_json_string(out, frame.source_device);
  out += R"(,"source_name":)";
  util::append_json_string(out, frame.source_name);
  out += '}';
  return out;
}

DeliveryPlan plan_deliveries(const MetaFrame& frame, const std::vector<std::string_view>& changed,
                             const BackupState* keep, std::size_t limit) {
  DeliveryPlan plan;
  const std::size_t n = changed.size();
  std::string scratch;
  const std::size_t frame_size = delivery_meta_text(frame, {}, nullptr).size();
  std::size_t keep_size = 0;
  if (keep != nullptr) {
    keep_size = std::string_view(R"(,"keep":[])").size();
    for (const auto& [path, _] : *keep) keep_size += quoted_size(path, scratch) + 1;
    if (!keep->empty()) --keep_size;
    plan.keep_fits = frame_size + keep_size <= limit;
  }
  if (!plan.keep_fits) keep_size = 0;
  // A file costs its quoted name, a colon, its quoted digest and a comma; the comma after the last one is not
  // written, hence the one byte more in each budget.
  const auto budget_of = [&](std::size_t taken) { return limit + 1 > taken ? limit + 1 - taken : 0; };
  const std::size_t budget = budget_of(frame_size);
  const std::size_t last_budget = budget_of(frame_size + keep_size);

  // From the end, so that the last delivery, the one that carries the keep list, is planned with the room left
  // beside it.
  std::vector<std::size_t> starts;
  std::size_t used = 0;
  bool last = true;
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t cost = quoted_size(changed[i], scratch) + 1 + DIGEST_TEXT + 1;
    while (used + cost > (last ? last_budget : budget) && (used > 0 || last)) {
      starts.push_back(i + 1);
      used = 0;
      last = false;
    }
    used += cost;
  }
  if (n > 0 || plan.keep_fits) starts.push_back(0);
  std::reverse(starts.begin(), starts.end());
  for (std::size_t k = 1; k < starts.size(); ++k) plan.ends.push_back(starts[k]);
  if (!starts.empty()) plan.ends.push_back(n);
  return plan;
}

std::optional<ReceivedMeta> read_received_meta(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || !util::is_valid_utf8(text)) return std::nullopt;
  MetaReader reader;
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true))
    return std::nullopt;
  reader.finish();
  return std::move(reader.meta);
}

}  // namespace tessary::backup
