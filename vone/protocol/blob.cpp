/*
 * Pulls `key: value` pairs out of the portal's object-literal replies with one RE2 pattern, then
 * maps known keys onto AuthParam and PortalInfo. The full map is kept in Fields. A missing key
 * reads as empty text or false.
 */
#include "vone/protocol/blob.hpp"

#include <re2/re2.h>

namespace vone::protocol {

namespace {

// The key is an identifier, then a colon that may have whitespace on either side. The value is
// either double-quoted with no quote inside, or a bare run with no quote, comma, brace or
// whitespace. For example, `a: "x y", b:1}` gives a="x y" and b="1". The static is built once, on
// first use.
const RE2& PairPattern() {
  // Latin-1: the gateway's texts need not be UTF-8, and every byte must be able to stand in
  // a value.
  static const RE2 Pattern(R"re(([A-Za-z_][A-Za-z0-9_]*)\s*:\s*(?:"([^"]*)"|([^",}\s]+)))re", RE2::Latin1);
  return Pattern;
}

std::string Text(const Blob& b, const char* key) {
  auto it = b.find(key);
  return it == b.end() ? std::string() : it->second;
}

// Only the exact text "on" is true, so "ON" or "1" read as false.
bool Flag(const Blob& b, const char* key) { return Text(b, key) == "on"; }

}  // namespace

Blob ParseBlob(std::string_view text) {
  Blob out;
  re2::StringPiece in(text.data(), text.size());
  std::string key, quoted, bare;
  while (RE2::FindAndConsume(&in, PairPattern(), &key, &quoted, &bare)) out[key] = bare.empty() ? quoted : bare;
  return out;
}

AuthParam ParseAuthParam(std::string_view text) {
  AuthParam a;
  a.Fields = ParseBlob(text);
  const Blob& f = a.Fields;
  a.PasswordEnabled = Flag(f, "pswd");
  a.CertEnabled = Flag(f, "cert");
  a.Anonymous = Flag(f, "anony_switch");
  a.TwoFactor = Flag(f, "twofactor");
  a.TwoFactorHide = Flag(f, "twofactor_hide");
  a.CaptchaMode = Text(f, "gid");
  a.CheckClientBeforeLogin = Flag(f, "check_client_before_login");
  a.Plugin = Flag(f, "plugin");
  a.MLink = Flag(f, "mlink");
  a.ShowCert = Flag(f, "show_cert");
  a.PubKeyRSA = Text(f, "pubkey_rsa");
  a.TOSVersion = Text(f, "tos_version");
  a.Bootstrap = Text(f, "bootstrap");
  a.LogoPath = Text(f, "logo_path");
  a.HelpURL = Text(f, "help_url");
  a.URLUSBKey = Text(f, "url_usbkey");
  return a;
}

PortalInfo ParsePortalInfo(std::string_view text) {
  PortalInfo p;
  p.Fields = ParseBlob(text);
  const Blob& f = p.Fields;
  p.Username = Text(f, "username");
  p.IP = Text(f, "ip");
  p.PF = Flag(f, "pf");
  p.NetAcc = Flag(f, "netacc");
  p.VA = Flag(f, "va");
  p.CIFS = Flag(f, "cifs");
  p.FTP = Flag(f, "ftp");
  p.Compress = Flag(f, "compress");
  p.ChangePassword = Flag(f, "change_pswd");
  p.ChangeMail = Flag(f, "change_mail");
  p.ChangePhone = Flag(f, "change_phone");
  p.Logout = Flag(f, "logout");
  p.Alg = Text(f, "alg");
  p.Protocol = Text(f, "protocal");
  p.SMPriority = Text(f, "sm_priority");
  p.TOSVersion = Text(f, "tos_version");
  p.OpSwitch = Flag(f, "op_switch");
  p.MgrVersion = Text(f, "mgr_version");
  p.PFVersion = Text(f, "pf_version");
  p.NAVersion = Text(f, "na_version");
  p.ClisecVersion = Text(f, "clisec_version");
  p.WelcomeMsg = Text(f, "welcome_msg");
  return p;
}

}  // namespace vone::protocol
