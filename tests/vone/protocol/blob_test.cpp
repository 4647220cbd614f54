#include "vone/protocol/blob.hpp"

#include <gtest/gtest.h>

#include "vone/protocol/errors.hpp"

namespace protocol = vone::protocol;

namespace {

TEST(VoneBlob, PairsAreReadByPatternNotAsJSON) {
  struct Case {
    std::string Text;
    protocol::Blob Want;
  };
  const std::vector<Case> cases = {
      {R"({pswd:"on",cert:off, gid : "auto" ,n:12})", {{"pswd", "on"}, {"cert", "off"}, {"gid", "auto"}, {"n", "12"}}},
      {R"({"pswd":"on","gid":"off"})", {}},  // strict JSON: quoted keys do not match
      {R"({a:"x y, z}",b:"",c:1})", {{"a", "x y, z}"}, {"b", ""}, {"c", "1"}}},
      {R"({a:"1",a:2})", {{"a", "2"}}},
      {R"({Key:1,key:2})", {{"Key", "1"}, {"key", "2"}}},
      // A bare value runs up to a blank, quote, comma or brace, so a nested object's keys
      // match once a blank separates them from the outer key's value.
      {R"({outer:{ inner:"v"},_x9:y})", {{"outer", "{"}, {"inner", "v"}, {"_x9", "y"}}},
      {R"({outer:{inner:"v"}})", {{"outer", "{inner:"}}},
      {R"({esc:"a\"b})", {{"esc", "a\\"}}},  // no escapes: the value ends at the next quote
      {"{bin:\"\xff\xfe\",k:\xc3\xa9}", {{"bin", "\xff\xfe"}, {"k", "\xc3\xa9"}}},
      {"", {}},
      {"{9a:1}", {{"a", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::ParseBlob(c.Text), c.Want) << c.Text;

  auto a = protocol::ParseAuthParam(R"({pswd:"on",cert:1,twofactor:"On",gid:auto,help_url:"http://h/x"})");
  EXPECT_TRUE(a.PasswordEnabled);
  EXPECT_FALSE(a.CertEnabled);
  EXPECT_FALSE(a.TwoFactor);
  EXPECT_EQ(a.CaptchaMode, "auto");
  EXPECT_EQ(a.HelpURL, "http://h/x");
  EXPECT_EQ(a.Fields.size(), 5u);
}

// Replies to the password form as gateways write them.
TEST(VoneCheckRet, AcceptedAndRefusedReplies) {
  const std::string no_result = "user_pswd: the reply holds neither Ret nor user_err_num";
  struct Case {
    std::string Body;
    std::string Err;  // empty: accepted
    int64_t Ret = 0;
    std::string UserErrNum;
  };
  const std::vector<Case> cases = {
      {R"({"Ret":0,"user_err_num":"0"})", "", 0, ""},
      {R"({"Ret":0})", "", 0, ""},
      {R"({"ret":0,"USER_ERR_NUM":""})", "", 0, ""},
      {R"({"Ret":0,"user_err_num":"3"})", "authentication failed: Ret=0 user_err_num=3", 0, "3"},
      {R"({"Ret":2})", "authentication failed: Ret=2", 2, ""},
      {R"({"Ret":-5,"msg":"x"})", "authentication failed: Ret=-5", -5, ""},
      {"{Ret:7,user_err_num:\"2\"}", "authentication failed: Ret=7 user_err_num=2", 7, "2"},
      {"{user_err_num:4}", "authentication failed: Ret=0 user_err_num=4", 0, "4"},
      {"{Ret:12ab}", "authentication failed: Ret=12", 12, ""},
      {"{Ret:-3}", "authentication failed: Ret=0", 0, ""},
      {"{Ret:0,user_err_num:0}", "", 0, ""},
      {"{user_err_num:0}", "", 0, ""},
      {R"({"user_err_num":"0"})", "", 0, ""},
      {R"({"user_err_num":"5"})", "authentication failed: Ret=0 user_err_num=5", 0, "5"},
      {R"({"Ret":null,"user_err_num":"0"})", "", 0, ""},
      // Without either field nothing says the password was taken.
      {"", no_result, 0, ""},
      {"null", no_result, 0, ""},
      {"<html>welcome</html>", no_result, 0, ""},
      {"{}", no_result, 0, ""},
      {R"({"msg":"ok"})", no_result, 0, ""},
      // JSON of the wrong types is read by pattern instead, and then says nothing either.
      {R"({"Ret":"0","user_err_num":1})", no_result, 0, ""},
      {R"({"Ret":1.5})", no_result, 0, ""},
      {"[1,2]", no_result, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    auto err = protocol::CheckRet(c.Body);
    EXPECT_EQ(err ? err.message() : "", c.Err);
    if (!err) continue;
    const auto* ae = rt::as<protocol::AuthError>(err);
    if (c.Err == no_result) {
      EXPECT_EQ(ae, nullptr);  // a malformed reply, not a wrong password to count
      continue;
    }
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Ret, c.Ret);
    EXPECT_EQ(ae->UserErrNum, c.UserErrNum);
    EXPECT_EQ(ae->Raw, c.Body);
  }
}

}  // namespace
