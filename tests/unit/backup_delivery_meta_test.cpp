// A delivery's description: the sender plans a large run as deliveries whose descriptions each stay within what
// a destination reads, and the receiver reads a description as a JSON tree of it would be read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "backup/delivery_meta.h"
#include "util/json_store.h"

using namespace tessary;
using backup::BackupState;
using backup::DeliveryPlan;
using backup::MetaFrame;
using nlohmann::json;

namespace {

// The quotation marks in the source name take two bytes each in JSON, so the measured sizes also
// depend on correct escaping.
const MetaFrame FRAME{"laptop_aa:bb", "Laptop \"home\"", "Docs", true};
// 64 characters, as many as a SHA-256 digest has in hex; with its quotation marks it takes 66
// bytes, the figure the exact-limit test counts with.
const std::string DIGEST(64, 'a');

std::vector<std::string_view> views(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// The description of changed[begin, end) as the sender writes it.
std::string meta_of(const std::vector<std::string>& changed, std::size_t begin, std::size_t end,
                    const BackupState* keep) {
  std::map<std::string, std::string> hashes;
  // A name given twice would collapse into one key and make the text shorter than the range
  // suggests, so the lists passed in hold distinct names.
  for (std::size_t i = begin; i < end; ++i) hashes[changed[i]] = DIGEST;
  return backup::delivery_meta_text(FRAME, hashes, keep);
}

// Every delivery within the limit, the keep list on the last one only when it fits, and none but the first that
// could have taken the file before it as well.
void expect_tight_plan(const std::vector<std::string>& changed, const BackupState* keep, std::size_t limit) {
  const DeliveryPlan plan = backup::plan_deliveries(FRAME, views(changed), keep, limit);
  ASSERT_FALSE(plan.ends.empty());
  EXPECT_EQ(plan.ends.back(), changed.size());
  std::size_t begin = 0;
  for (std::size_t k = 0; k < plan.ends.size(); ++k) {
    SCOPED_TRACE(k);
    const std::size_t end = plan.ends[k];
    // An empty range is allowed: a keep list that fits only without files gets a last delivery
    // with begin equal to end.
    ASSERT_LE(begin, end);
    const bool last = k + 1 == plan.ends.size();
    const BackupState* carried = last && plan.keep_fits ? keep : nullptr;
    EXPECT_LE(meta_of(changed, begin, end, carried).size(), limit);
    if (k > 0) {
      // Reaching one file further back has to overflow, which leaves any slack in the first
      // delivery. With seven equal files and room for three, ends of 1, 4, 7 pass, while 3, 6, 7
      // fail because the last delivery could also hold the file at index 5.
      EXPECT_GT(meta_of(changed, begin - 1, end, carried).size(), limit);
    }
    begin = end;
  }
}

}  // namespace

TEST(DeliveryMeta, WrittenAsTheCompactDumpOfTheSameTree) {
  BackupState keep{{"a.txt", {}}, {"sub/\xc3\xa9t\xc3\xa9.txt", {}}};
  const std::map<std::string, std::string> hashes{{"a.txt", DIGEST}, {"tab\there", DIGEST}};
  // nlohmann's default object sorts its keys, so the writer must put out compress, folder, hashes,
  // keep, source_device and source_name in that order, without white space, to match byte for
  // byte.
  const json tree{{"source_device", FRAME.source_device},
                  {"source_name", FRAME.source_name},
                  {"folder", FRAME.folder},
                  {"compress", FRAME.compress},
                  {"hashes", hashes},
                  {"keep", {"a.txt", "sub/\xc3\xa9t\xc3\xa9.txt"}}};
  EXPECT_EQ(backup::delivery_meta_text(FRAME, hashes, &keep), tree.dump());
  // A null keep list leaves the member out altogether, whereas an empty set of hashes is still
  // written as {}.
  json without = tree;
  without.erase("keep");
  without["hashes"] = json::object();
  EXPECT_EQ(backup::delivery_meta_text(FRAME, {}, nullptr), without.dump());
}

TEST(DeliveryMeta, PlansFillEachDeliveryUpToTheLimit) {
  std::mt19937 random(7);
  std::vector<std::string> changed;
  for (int i = 0; i < 400; ++i) {
    // Padding of 0 to 59 bytes keeps the entries uneven, so a plan that counts files instead of
    // bytes fails.
    std::string name = "f" + std::to_string(i) + std::string(random() % 60, 'x');
    if (i % 7 == 0) name += "\"quoted\\";
    if (i % 11 == 0) name += "\x01\xc3\xa9";
    changed.push_back(std::move(name));
  }
  std::sort(changed.begin(), changed.end());
  BackupState small_keep, large_keep;
  for (int i = 0; i < 10; ++i) small_keep.emplace(changed[i], {});
  for (const auto& name : changed) large_keep.emplace(name, {});
  for (const std::size_t limit : {400u, 1000u, 5000u}) {
    SCOPED_TRACE(limit);
    expect_tight_plan(changed, nullptr, limit);
    expect_tight_plan(changed, &small_keep, limit);
    // The keep list is judged by itself: it fits when the description with it and no files stays
    // within the limit, however many files there are.
    EXPECT_EQ(backup::plan_deliveries(FRAME, views(changed), &small_keep, limit).keep_fits,
              backup::delivery_meta_text(FRAME, {}, &small_keep).size() <= limit);
    // A keep list longer than any delivery can carry goes with none of them.
    expect_tight_plan(changed, &large_keep, limit);
    EXPECT_FALSE(backup::plan_deliveries(FRAME, views(changed), &large_keep, limit).keep_fits);
  }
  // A keep list that fits only alone: the last delivery carries it and no file.
  const std::size_t alone = backup::delivery_meta_text(FRAME, {}, &small_keep).size();
  // The limit equals the size of the keep list's description without files, so one more entry
  // would exceed it; the files have to end in the delivery before.
  const DeliveryPlan plan = backup::plan_deliveries(FRAME, views(changed), &small_keep, alone);
  EXPECT_TRUE(plan.keep_fits);
  ASSERT_GE(plan.ends.size(), 2u);
  EXPECT_EQ(plan.ends[plan.ends.size() - 2], changed.size());
}

TEST(DeliveryMeta, OneDeliveryUpToExactlyTheLimitOfADestination) {
  // Files whose description is exactly MAX_META_BYTES long: one delivery; one byte more: two.
  const std::size_t empty = backup::delivery_meta_text(FRAME, {}, nullptr).size();
  const std::size_t per_file = 200;  // quoted name, colon, quoted digest, comma
  const std::size_t name_length = per_file - 2 - 1 - 66 - 1;
  // The last entry has no comma after it, hence the extra byte. Each full entry then takes 200
  // bytes, of which the name gets 130, and the loop stops with 200 to 399 bytes left for the last
  // one.
  std::size_t room = backup::MAX_META_BYTES - empty + 1;
  std::vector<std::string> changed;
  for (std::size_t i = 0; room >= 2 * per_file; ++i, room -= per_file) {
    std::string name = std::to_string(1000000 + i);
    changed.push_back(name + std::string(name_length - name.size(), 'n'));
  }
  // Two quotation marks, a colon, 66 bytes of digest, a comma and the z itself come off the room,
  // so with 200 bytes left the name is z and 129 times n.
  changed.push_back("z" + std::string(room - 2 - 1 - 66 - 1 - 1, 'n'));
  ASSERT_EQ(meta_of(changed, 0, changed.size(), nullptr).size(), backup::MAX_META_BYTES);
  EXPECT_EQ(backup::plan_deliveries(FRAME, views(changed), nullptr).ends, std::vector<std::size_t>{changed.size()});
  changed.back() += 'n';
  EXPECT_EQ(backup::plan_deliveries(FRAME, views(changed), nullptr).ends.size(), 2u);
  expect_tight_plan(changed, nullptr, backup::MAX_META_BYTES);
}

// The reading the receiver had from a JSON tree of the whole text, as the reference.
struct TreeReading {
  std::optional<std::string> source_name, folder;
  std::optional<bool> compress;
  backup::DigestMap hashes;
  std::optional<backup::KeepSet> keep;
};

// Two kinds of nothing differ: text that is no JSON gives nullopt, while JSON of another shape,
// such as a bare array, gives a reading with no member set.
std::optional<TreeReading> read_as_tree(const std::string& text) {
  const auto doc = util::parse_json_strict(text);
  if (!doc) return std::nullopt;
  TreeReading out;
  if (!doc->is_object()) return out;
  auto member = [&](const char* key) -> const json* {
    const auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  if (const json* v = member("source_name"); v && v->is_string()) out.source_name = v->get<std::string>();
  if (const json* v = member("folder"); v && v->is_string()) out.folder = v->get<std::string>();
  if (const json* v = member("compress"); v && v->is_boolean()) out.compress = v->get<bool>();
  if (const json* v = member("hashes"); v && v->is_object()) {
    for (const auto& [name, value] : v->items()) {
      if (!value.is_string()) {
        // One digest that is no string voids the whole map: with "a.txt":"00" and "b.txt":1 the
        // first is added, then cleared again.
        out.hashes.clear();
        break;
      }
      out.hashes.emplace(name, value.get<std::string>());
    }
  }
  if (const json* v = member("keep"); v && v->is_array()) out.keep = backup::keep_set_from_json(*v);
  return out;
}

TEST(DeliveryMeta, ReadWithoutATreeAsATreeWouldBeRead) {
  const std::vector<std::string> texts = {
      R"({"source_name":"Laptop","folder":"Docs","compress":false,"hashes":{"a.txt":"00","b\\c.txt":"11"},)"
      R"("keep":["a.txt","b\\c.txt",3,["nested"],{"x":"y"}],"source_device":"id"})",
      R"({"hashes":{"a.txt":"00","b.txt":1}})",
      R"({"hashes":{"a.txt":"00","b.txt":{"deeper":"11"}}})",
      R"({"hashes":["a.txt"],"keep":{"a.txt":true}})",
      R"({"hashes":"a.txt","keep":"a.txt","compress":"false","source_name":1,"folder":null})",
      R"({"keep":[],"hashes":{}})",
      R"({"folder":"first","folder":"second","hashes":{"a":"1"},"hashes":{"b":"2"},"keep":["a"],"keep":["b"]})",
      R"({"compress":true,"compress":"no","source_name":"x","source_name":{"a":"b"}})",
      R"({"other":{"hashes":{"a":1},"keep":["z"],"folder":"inner"},"folder":"outer"})",
      R"({"hashes":{"a":"1","a":"2"}})",
      R"(["source_name","folder"])",
      R"("text")",
      R"({})",
      R"(not json)",
      R"({"folder":"a"} trailing)",
      "\xEF\xBB\xBF{}",
      "{\"folder\":\"\xff\"}",
      R"({"folder":"a")",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto expected = read_as_tree(text);
    const auto read = backup::read_received_meta(text);
    ASSERT_EQ(read.has_value(), expected.has_value());
    if (!read) continue;
    EXPECT_EQ(read->source_name, expected->source_name);
    EXPECT_EQ(read->folder, expected->folder);
    EXPECT_EQ(read->compress, expected->compress);
    EXPECT_EQ(read->hashes, expected->hashes);
    EXPECT_EQ(read->keep, expected->keep);
  }
}
