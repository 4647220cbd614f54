#pragma once
// The portal's key/value replies: object literals with bare keys, read by pattern rather
// than as JSON (they are not JSON), and the two records the login reads from them.
#include <map>
#include <string>
#include <string_view>

namespace vone::protocol {

using Blob = std::map<std::string, std::string>;

// Every `key: value` pair in the text, where the value is double-quoted (taken as it
// stands, no escapes) or bare; a later key overwrites an earlier one. Keys in double quotes
// do not match, so strict JSON gives an empty map.
Blob ParseBlob(std::string_view text);

// Reply of /vone/login/auth_param.
struct AuthParam {
  Blob Fields;
  bool PasswordEnabled = false;  // "pswd"
  bool CertEnabled = false;      // "cert"
  bool Anonymous = false;        // "anony_switch"
  bool TwoFactor = false;        // "twofactor"
  bool TwoFactorHide = false;    // "twofactor_hide"
  std::string CaptchaMode;       // "gid": "on", "auto", anything else is off
  bool CheckClientBeforeLogin = false;
  bool Plugin = false;
  bool MLink = false;
  bool ShowCert = false;
  std::string PubKeyRSA;
  std::string TOSVersion;
  std::string Bootstrap;
  std::string LogoPath;
  std::string HelpURL;
  std::string URLUSBKey;
};

// Reply of /vone/portal/user_op_param.
struct PortalInfo {
  Blob Fields;
  std::string Username;
  std::string IP;
  bool PF = false;
  bool NetAcc = false;
  bool VA = false;
  bool CIFS = false;
  bool FTP = false;
  bool Compress = false;
  bool ChangePassword = false;
  bool ChangeMail = false;
  bool ChangePhone = false;
  bool Logout = false;
  std::string Alg;
  std::string Protocol;  // "protocal", as the gateway spells it
  std::string SMPriority;
  std::string TOSVersion;
  bool OpSwitch = false;
  std::string MgrVersion;
  std::string PFVersion;
  std::string NAVersion;
  std::string ClisecVersion;
  std::string WelcomeMsg;
};

// A flag is on exactly when its value is "on".
AuthParam ParseAuthParam(std::string_view text);
PortalInfo ParsePortalInfo(std::string_view text);

}  // namespace vone::protocol
