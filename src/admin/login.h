// The web interface login: signed tokens carried in the "login" cookie.
//
// A token is "<nonce>.<expiry>.<mac>": a random nonce (hex), the expiry time
// (seconds since the epoch) and HMAC-SHA-256 (hex) over the user name, the
// expiry, the nonce and a digest of the password, under a key made at
// start-up. A restart therefore ends every login, and so does a change of
// the configured user name or password. Nothing about a login is kept on
// the server; the token is not the password and cannot be turned back into
// it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Seconds a login token (and its cookie) stays valid; each page view issues
// a new one.
constexpr time_t LOGIN_LIFETIME = 3600;

// Makes a new random signing key; every token issued before is refused
// afterwards. Called once at start-up (and by tests).
void login_key_renew();

// A new token for the user, valid until now + LOGIN_LIFETIME.
std::string login_token_issue(const std::string& user, const std::string& password, time_t now);
// Whether `token` was issued under the current key for exactly this user
// name and password and has not expired at `now`. The signature is compared
// in constant time.
bool login_token_verify(std::string_view token, const std::string& user, const std::string& password,
                        time_t now);

// Equality in time that does not depend on where the texts differ, nor on
// their lengths beyond the fact that a digest is taken.
bool constant_time_equal(std::string_view a, std::string_view b);

// The value of the first cookie named `name` in a Cookie header value
// ("a=1; login=xyz"), or empty. Names compare exactly.
std::string cookie_value_get(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value for a login token: path "/", one hour, HttpOnly,
// SameSite=Strict.
std::string login_cookie(const std::string& token, time_t now);
