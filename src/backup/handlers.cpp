/*
 * Answers the HTTP requests of a backup's receiving side: where a backup is kept, which files it
 * holds, and three ways to deliver files to it. A delivery's bytes go to a temporary file first
 * and are hashed or checked as they arrive; storing starts only once the metadata has been read.
 * The metadata's source and folder names choose the target, and its compress flag chooses between
 * one archive and a plain folder, with the archive as default. Both queries and all three
 * deliveries build their paths from the same fallback names, so that they agree on where a backup
 * lives.
 */
#include "backup/handlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/arrival_check.h"
#include "backup/delta.h"
#include "backup/received.h"
#include "backup/records.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "server/error_response.h"
#include "server/multipart.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/json_writer.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::backup {

namespace {

using server::error_response;
using server::FormError;
using server::HttpResponse;
using server::PartStore;

// The pointer leads into `doc`, which must outlive it. Null stands for no document, a document
// that is not an object, or an absent key; a key holding JSON null still gives a pointer, so
// callers test the type too.
const json* member(const std::optional<json>& doc, const char* key) {
  if (!doc || !doc->is_object()) return nullptr;
  const auto it = doc->find(key);
  return it == doc->end() ? nullptr : &*it;
}

// A Linux path may hold any bytes, while nlohmann's dump throws by default on text that is not
// UTF-8.
std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.string()); }

// Success: the count of stored files, and beside it how many of the delivery's files were not stored.
HttpResponse stored_reply(std::uint64_t applied, std::uint64_t skipped, const fs::path& target) {
  return server::json_response(
      json{{"applied", applied}, {"path", path_text(target)}, {"skipped", skipped}, {"status", "ok"}});
}

// Spools into the same data_dir/tmp that temp_file_path uses, so sweep_temp_dir also reaches files
// left there by a crash. The memory limit is 1 MiB (1u << 20) above the meta limit, so a meta of
// full size still fits. Callers add the store rule and the hooks.
server::FormOptions delivery_form_options() {
  server::FormOptions options;
  options.spool_dir = config::data_dir() / "tmp";
  options.max_text_part = MAX_META_BYTES;
  options.max_memory = MAX_META_BYTES + (1u << 20);
  return options;
}

// The refusal of a body that could not be read: the spool file's failures, the part whose content failed, or
// the framing.
HttpResponse form_refusal(const FormError& e, const char* file_part_text, bool every_other_part_is_a_file) {
  // Spool failures come first because they are this machine's trouble and answer 500; what follows
  // blames the body and answers 400.
  if (e.spool == FormError::Spool::create) return error_response(500, "temp create failed");
  if (e.spool == FormError::Spool::write) return error_response(500, "temp write failed");
  if (e.kind == FormError::Kind::read_part && e.part) {
    if (*e.part == "meta") return error_response(400, "bad meta");
    // With the flag set, a failure in a part of any name but "meta" gets the file text. Without it
    // only "delta" does, and other names fall through to "bad form".
    if (every_other_part_is_a_file || *e.part == "delta") return error_response(400, file_part_text);
  }
  return error_response(400, "bad form");
}

// The last "meta" part as JSON; none when there is none or the last one is not JSON.
std::optional<json> last_meta(const server::Form& form) {
  std::optional<json> meta;
  for (const auto& part : form.parts)
    if (part.name == "meta") meta = util::parse_json_strict(part.text);
  return meta;
}

// One write may take fewer bytes than asked: if 6 of 10 are taken, the next round writes 4 from
// data + 6. An interrupted call is repeated, and a result of 0 counts as failure so that the loop
// cannot spin. After a failure the file may hold part of the data.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

server::Extractor backups_accepted() {
  // The setting is read on each request, so a change applies without registering the routes again.
  // An empty result lets the request go on to its handler.
  return [](server::RequestContext&) -> std::optional<HttpResponse> {
    if (config::accepts_backups()) return std::nullopt;
    return error_response(403, BACKUPS_REFUSED);
  };
}

HttpResponse handle_backup_where(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<BackupWhereQuery>();
  const std::string source = backup_name_or_default(query.source, "device");
  const std::string folder = backup_name_or_default(query.folder, "folder");
  const fs::path path =
      query.compress == false ? received_folder_path(source, folder) : received_archive_path(source, folder);
  return server::json_response(json{{"path", path_text(path)}});
}

HttpResponse handle_backup_list(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<BackupListQuery>();
  // Names are required here, where the other handlers put in a fallback: otherwise an incomplete
  // query would list the backup stored under "device" and "folder".
  if (!query.source || query.source->empty() || !query.folder || query.folder->empty())
    return error_response(400, "source and folder required");
  const fs::path dir = received_folder_path(backup_name_or_default(query.source, "device"),
                                            backup_name_or_default(query.folder, "folder"));
  // Written as it is walked: a large backup is held once, as the reply's text.
  std::string text;
  // The reply has the form {"files":[{"rel":"docs/a.txt","size":12}]}, with an empty array when
  // the walk yields nothing.
  util::JsonWriter out(text);
  out.begin_object().key("files").begin_array();
  for_each_backup_file(dir, [&](std::string_view rel, std::uint64_t size) {
    out.begin_object().key("rel").value(rel).key("size").value(size).end_object();
  });
  out.end_array().end_object();
  return server::json_text_response(std::move(text));
}

HttpResponse handle_backup_receive(server::RequestContext& ctx) {
  auto options = delivery_form_options();
  options.store = [](const server::FormPart& part) {
    return part.name == "meta" ? PartStore::memory : part.name == "delta" ? PartStore::spool : PartStore::discard;
  };
  // The delta (the only part spooled) is checked while it arrives, on the work pool.
  ArrivingDeltaCheck arriving;
  // Both hooks hold `arriving` by reference, so it has to be declared before the form is read and
  // live until finish() below.
  options.on_spool_open = [&](std::size_t, const fs::path& file) { arriving.open(file); };
  options.on_spool_data = [&](std::size_t, std::string_view data) { arriving.feed(data); };
  auto read = server::read_form(ctx.request, options);
  if (!read) return form_refusal(read.error(), "bad delta", false);
  server::Form& form = *read;

  // The last "meta" counts, read straight into what the apply needs; its text goes before the apply starts.
  server::FormPart* meta_part = nullptr;
  server::FormPart* delta = nullptr;
  // With repeated names the last part wins. The pointers stay valid because form.parts is not
  // resized afterwards.
  for (auto& part : form.parts) {
    if (part.name == "meta") meta_part = &part;
    if (part.name == "delta") delta = &part;
  }
  std::optional<ReceivedMeta> meta;
  if (meta_part != nullptr) meta = read_received_meta(meta_part->text);
  // Swapping with an empty string gives the memory back, where clear() would keep the capacity.
  // Earlier, overridden "meta" parts are emptied as well.
  for (auto& part : form.parts)
    if (part.name == "meta") std::string().swap(part.text);
  if (!meta) return error_response(400, "missing meta");
  if (delta == nullptr) return error_response(400, "missing delta");

  const std::string source = backup_name_or_default(meta->source_name, "device");
  const std::string folder = backup_name_or_default(meta->folder, "folder");
  const DigestMap digests = std::move(meta->hashes);
  const bool archive_form = meta->compress.value_or(true);
  const std::optional<KeepSet> keep = std::move(meta->keep);
  const fs::path target = archive_form ? received_archive_path(source, folder) : received_folder_path(source, folder);

  // The digests are handed over only now because the meta may follow the delta in the body. The
  // folder form passes a default verdict instead.
  const ArrivalVerdict arrival = archive_form ? arriving.finish(digests) : ArrivalVerdict{};
  auto applied = apply_backup_delta(target, delta->spool, digests, archive_form, keep, arrival);
  ::unlink(delta->spool.c_str());
  // The file is already unlinked; an empty path leaves the form nothing to remove for this part.
  delta->spool.clear();
  if (!applied) {
    // The folder form keeps what it stored before the failure; the sender learns how much that was.
    return server::json_response(
        json{{"applied", applied.error().applied}, {"error", "apply failed: " + applied.error().text}}, 500);
  }
  return stored_reply(applied->applied, applied->skipped, target);
}

HttpResponse handle_backup_receive_files(server::RequestContext& ctx) {
  auto options = delivery_form_options();
  // Every part but "meta" is spooled, even one that "files" turns out not to list, since the meta
  // naming them may arrive last.
  options.store = [](const server::FormPart& part) {
    return part.name == "meta" ? PartStore::memory : PartStore::spool;
  };
  // One digest per part, computed as the part is written.
  std::vector<std::unique_ptr<util::Sha256>> digests;
  options.on_spool_data = [&](std::size_t index, std::string_view data) {
    // Slots are indexed by part, and parts without spooled data leave theirs null: if data for
    // part 3 comes first, the vector grows to 4 with 0 to 2 empty.
    if (digests.size() <= index) digests.resize(index + 1);
    if (!digests[index]) digests[index] = std::make_unique<util::Sha256>();
    digests[index]->update(data.data(), data.size());
  };
  auto read = server::read_form(ctx.request, options);
  if (!read) return form_refusal(read.error(), "bad file", true);
  server::Form& form = *read;

  const std::optional<json> meta = last_meta(form);
  if (!meta) return error_response(400, "missing meta");
  const std::string source = backup_name_or_default(member(meta, "source_name"), "device");
  const std::string folder = backup_name_or_default(member(meta, "folder"), "folder");
  const json* files = member(meta, "files");
  // "files" maps a part's name to its "rel" and "hash". Any other type counts as absent, so every
  // file part is skipped rather than the request refused.
  if (files != nullptr && !files->is_object()) files = nullptr;
  const json* compress = member(meta, "compress");
  // Only a JSON false selects the folder; 0 or the string "false" still means the archive.
  const bool archive_form = !(compress != nullptr && compress->is_boolean() && !compress->get<bool>());

  std::vector<StagedEntry> staged;
  // Counts dropped file parts too, as the reply's skipped number is this minus the stored ones: 5
  // parts with 3 stored give 2.
  std::uint64_t file_parts = 0;
  for (std::size_t i = 0; i < form.parts.size(); ++i) {
    server::FormPart& part = form.parts[i];
    if (part.name == "meta" || part.spool.empty()) continue;
    ++file_parts;
    // A part without data may have no digest object, so the SHA-256 of empty input stands in.
    const std::string digest = i < digests.size() && digests[i] ? digests[i]->hex() : util::Sha256().hex();
    const auto entry = files != nullptr ? files->find(part.name) : json::const_iterator();
    if (files == nullptr || entry == files->end()) continue;
    const json* rel_value = entry->is_object() && entry->contains("rel") ? &(*entry)["rel"] : nullptr;
    const json* hash_value = entry->is_object() && entry->contains("hash") ? &(*entry)["hash"] : nullptr;
    const std::string rel =
        normalised_entry_name(rel_value != nullptr && rel_value->is_string() ? rel_value->get<std::string>() : "");
    const std::string hash = hash_value != nullptr && hash_value->is_string() ? hash_value->get<std::string>() : "";
    // An unusable path or a differing hash drops this file alone and the rest go on. Backslashes
    // are already turned, so "a\b.txt" passes as "a/b.txt", while "../b.txt" is dropped. A missing
    // hash skips the comparison.
    if (!valid_backup_rel(rel) || (!hash.empty() && hash != digest)) continue;
    staged.push_back({rel, part.spool});
  }

  std::uint64_t applied = 0;
  fs::path target;
  if (archive_form) {
    target = received_archive_path(source, folder);
    // Held until the block ends, so the whole update of the target happens under it.
    const auto lock = lock_backup_target(target);
    auto upserted = upsert_archive_entries(target, staged);
    if (!upserted) return error_response(500, "archive failed: " + upserted.error());
    applied = *upserted;
  } else {
    target = received_folder_path(source, folder);
    const auto lock = lock_backup_target(target);
    applied = store_files_in_folder(target, staged);
  }
  // The form removes every spool file still in place (dropped parts, and the staged files of the archive form).
  return stored_reply(applied, file_parts - std::min(file_parts, applied), target);
}

HttpResponse handle_backup_receive_file(server::RequestContext& ctx) {
  std::string header = ctx.headers().get("x-tsy-meta").value_or("");
  // One byte outside tab and 0x20 to 0x7E empties the header, which then ends in a 400 below, as
  // an empty decoded text is refused.
  for (const char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      header.clear();
      break;
    }
  }
  const auto decoded = util::base64_decode(header, util::Base64::standard);
  if (!decoded) return error_response(400, "bad meta header");
  const std::optional<json> meta = util::parse_json_strict(*decoded);
  if (!meta || decoded->empty()) return error_response(400, "bad meta json");

  const std::string source = backup_name_or_default(member(meta, "source_name"), "device");
  const std::string folder = backup_name_or_default(member(meta, "folder"), "folder");
  const json* rel_value = member(meta, "rel");
  const json* hash_value = member(meta, "hash");
  const std::string rel =
      normalised_entry_name(rel_value != nullptr && rel_value->is_string() ? rel_value->get<std::string>() : "");
  const std::string hash = hash_value != nullptr && hash_value->is_string() ? hash_value->get<std::string>() : "";
  const json* compress = member(meta, "compress");
  const bool archive_form = compress == nullptr || !compress->is_boolean() || compress->get<bool>();
  // Checked before the temporary file is made, so a bad path costs no disk writes.
  if (!valid_backup_rel(rel)) return error_response(400, "bad rel path");

  const fs::path temp = temp_file_path("recvb");
  util::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return error_response(500, "temp create failed");
  // Removes the temporary file on every return from here on. If storing has already moved it away,
  // the unlink fails and is ignored.
  struct Remove {
    fs::path path;
    ~Remove() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remove{temp};

  util::Sha256 digest;
  bool write_failed = false;
  // Returning false stops the reading. `write_failed` is tested before `body` so that a full disk
  // answers 500 and is not taken for a broken upload.
  const auto body = ctx.request.body->read([&](std::string_view chunk) {
    if (chunk.empty()) return true;
    if (!write_all(out.get(), chunk.data(), chunk.size())) {
      write_failed = true;
      return false;
    }
    digest.update(chunk.data(), chunk.size());
    return true;
  });
  if (write_failed) return error_response(500, "temp write failed");
  if (!body) return error_response(400, "body read error");
  // Closed by hand before the file is used, because close can report a delayed write error;
  // release() keeps the destructor from closing it twice.
  if (::close(out.release()) != 0) return error_response(500, "temp write failed");
  // With a single file, a mismatch refuses the request instead of counting as skipped.
  if (!hash.empty() && hash != digest.hex()) return error_response(400, "hash mismatch");

  if (archive_form) {
    const fs::path target = received_archive_path(source, folder);
    const auto lock = lock_backup_target(target);
    auto upserted = upsert_archive_entries(target, {{rel, temp}});
    if (!upserted) return error_response(500, "archive failed: " + upserted.error());
    return stored_reply(*upserted, 0, target);
  }
  const fs::path target = received_folder_path(source, folder);
  const auto lock = lock_backup_target(target);
  // Just one file was passed in, so a count of 0 means that it could not be stored.
  if (store_files_in_folder(target, {{rel, temp}}) == 0) return error_response(500, "store failed");
  return stored_reply(1, 0, target);
}

}  // namespace tessary::backup
