#include "vone/protocol/errors.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/rt/text.hpp"
#include "vone/protocol/blob.hpp"

namespace vone::protocol {

namespace {

struct RetReply {
  std::optional<int64_t> Ret;
  std::optional<std::string> UserErrNum;
};

// Reads the reply as a JSON object into its two fields, matching key names in any letter
// case. Any value of the wrong type makes the whole reply unreadable as JSON.
std::optional<RetReply> DecodeJSON(std::string_view body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  RetReply r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    if (rt::equal_fold(k, "Ret")) {
      if (v.is_null()) continue;
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
      if (!v.is_number_integer()) return std::nullopt;
      r.Ret = v.get<int64_t>();
    } else if (rt::equal_fold(k, "user_err_num")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      r.UserErrNum = v.get<std::string>();
    }
  }
  return r;
}

// The number made of the text's leading decimal digits; 0 when it starts with anything else.
int64_t LeadingDigits(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::numeric_limits<int64_t>::max();
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

rt::Error MakeAuthError(AuthError e) {
  std::string text = e.UserErrNum.empty()
                         ? fmt::format("authentication failed: Ret={}", e.Ret)
                         : fmt::format("authentication failed: Ret={} user_err_num={}", e.Ret, e.UserErrNum);
  return rt::Error::typed(std::move(e), std::move(text));
}

rt::Error MakeCaptchaRequiredError(std::string image) {
  return rt::Error::typed(CaptchaRequiredError{std::move(image)},
                          "captcha required: solve the image from /vone/login/gid and retry with Credentials.Captcha");
}

rt::Error CheckRet(std::string_view body) {
  auto refused_num = [](std::string_view n) { return !n.empty() && n != "0"; };
  if (auto j = DecodeJSON(body); j && (j->Ret || j->UserErrNum)) {
    const std::string user_err_num = j->UserErrNum.value_or("");
    if (j->Ret.value_or(0) == 0 && !refused_num(user_err_num)) return {};
    return MakeAuthError({j->Ret.value_or(0), user_err_num, std::string(body)});
  }
  const Blob b = ParseBlob(body);
  auto ret = b.find("Ret");
  auto num = b.find("user_err_num");
  // A page that says nothing about the password (an error page, a proxy's answer, an empty
  // body) is no acceptance.
  if (ret == b.end() && num == b.end()) return rt::Error("user_pswd: the reply holds neither Ret nor user_err_num");
  const std::string user_err_num = num == b.end() ? "" : num->second;
  if (ret != b.end() && ret->second != "0")
    return MakeAuthError({LeadingDigits(ret->second), user_err_num, std::string(body)});
  if (refused_num(user_err_num))
    return MakeAuthError({ret == b.end() ? 0 : LeadingDigits(ret->second), user_err_num, std::string(body)});
  return {};
}

}  // namespace vone::protocol
