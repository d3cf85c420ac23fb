/*
 * Plain structs tie each member, by member pointer, to the key it is read from: a macro list does
 * this for bodies, a constexpr array for queries. Handlers get them already filled, as
 * handle_login does through body_as<LoginBody>(), and judge the values themselves, since no length
 * or blank rule is stated here. A new member needs both its declaration and an entry in the list.
 */
#pragma once
// The request records of the sign-in and account routes.
// A body record reads as server/record_shape.h tells, a query record as server/query_records.h tells.

#include <optional>
#include <string>

#include "server/query_records.h"
#include "server/record_shape.h"

namespace tessary::auth {

// ---- body records ----

// POST /api/auth/login.
struct LoginBody {
  // One route serves two logins, so no member can be required: `email` belongs to the account
  // login, `username` to the device login.
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> password;

  TESSARY_BODY_FIELDS(LoginBody, optional<&LoginBody::email>("email"), optional<&LoginBody::username>("username"),
                      optional<&LoginBody::password>("password"));
};

// POST /api/auth/signup.
struct SignupBody {
  std::string email;
  std::string password;
  std::optional<std::string> name;
  std::optional<std::string> phone;

  TESSARY_BODY_FIELDS(SignupBody, required<&SignupBody::email>("email"), required<&SignupBody::password>("password"),
                      optional<&SignupBody::name>("name"), optional<&SignupBody::phone>("phone"));
};

// POST /api/auth/oauth/start.
struct OAuthStartBody {
  std::string provider;

  TESSARY_BODY_FIELDS(OAuthStartBody, required<&OAuthStartBody::provider>("provider"));
};

// POST /api/auth/set-credentials.
struct CredsBody {
  std::string username;
  std::string password;

  TESSARY_BODY_FIELDS(CredsBody, required<&CredsBody::username>("username"),
                      required<&CredsBody::password>("password"));
};

// POST /api/account/2fa-elevate.
struct ElevateBody {
  std::string code;

  TESSARY_BODY_FIELDS(ElevateBody, required<&ElevateBody::code>("code"));
};

// POST /api/account/remove-device.
struct RemoveDeviceBody {
  std::string device_id;
  // Listed as `defaulted`, where the other std::optional body members are listed as `optional`;
  // the two markers are not interchangeable spellings.
  std::optional<std::string> code;

  TESSARY_BODY_FIELDS(RemoveDeviceBody, required<&RemoveDeviceBody::device_id>("device_id"),
                      defaulted<&RemoveDeviceBody::code>("code"));
};

// ---- query records ----

struct OAuthCallbackQuery {
  std::optional<std::string> s, token, email, error;
  static constexpr auto query_fields = std::to_array<server::QueryField<OAuthCallbackQuery>>({
      {"s", &OAuthCallbackQuery::s},
      {"token", &OAuthCallbackQuery::token},
      {"email", &OAuthCallbackQuery::email},
      {"error", &OAuthCallbackQuery::error},
  });
  friend bool operator==(const OAuthCallbackQuery&, const OAuthCallbackQuery&) = default;
};

// `s` is a plain string here, unlike in OAuthCallbackQuery, so a filled record cannot by itself
// tell a missing value from an empty one.
struct OAuthPollQuery {
  std::string s;  // the sign-in nonce
  static constexpr auto query_fields = std::to_array<server::QueryField<OAuthPollQuery>>({
      {"s", &OAuthPollQuery::s},
  });
  friend bool operator==(const OAuthPollQuery&, const OAuthPollQuery&) = default;
};

}  // namespace tessary::auth
