/*
 * Implements header lookup, the in-memory body, the splitting of the request target and the small
 * response builders. Header searches walk the fields in arrival order and ignore ASCII case in
 * names. json_response writes its value as text and hands it to json_text_response, while the
 * other builders fill a response directly.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include "server/http_types.h"

#include "util/text.h"

namespace tessary::server {

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(const std::string& name, std::string value) {
  // Removing first leaves exactly one field of that name, now last in the order.
  remove(name);
  add(name, std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return util::iequals_ascii(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (util::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (util::iequals_ascii(k, name)) out.push_back(v);
  return out;
}

Result<void> StringBody::read(const std::function<bool(std::string_view)>& sink) {
  consumed_ = true;
  // Empty data never reaches the sink. The data goes out as a single chunk, so the sink's answer
  // has nothing left to stop.
  if (!data_.empty()) sink(data_);
  return ok();
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/a?x=1?y" gives "x=1?y", and "/a?" gives an empty view, which is distinct from no query.
  return t.substr(q + 1);
}

HttpResponse json_response(const nlohmann::json& value, int status) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return json_text_response(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

HttpResponse json_text_response(std::string text, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

HttpResponse text_response(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

HttpResponse empty_response(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

bool is_loopback_ip(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace tessary::server
