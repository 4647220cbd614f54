#pragma once
// The login's outcomes that callers act on, as typed payloads of rt::Error:
// rt::as<AuthError>(err) and rt::as<CaptchaRequiredError>(err) find them through any wrapping.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace vone::protocol {

// The gateway refused the password.
struct AuthError {
  int64_t Ret = 0;
  std::string UserErrNum;
  std::string Raw;  // the whole reply body
};

// "authentication failed: Ret=%d user_err_num=%s", or without the second part when
// UserErrNum is empty.
rt::Error MakeAuthError(AuthError e);

// The gateway wants a captcha answer; Image is the picture to show.
struct CaptchaRequiredError {
  std::string Image;
};

rt::Error MakeCaptchaRequiredError(std::string image);

// Judges the reply to the password form: none when accepted, an AuthError when refused, and
// a plain error when the reply carries neither result field.
// The reply is JSON ({"Ret":0,"user_err_num":"0"}) or, failing that, a bare-key literal.
rt::Error CheckRet(std::string_view body);

}  // namespace vone::protocol
