#pragma once
// The VONE tunnel as the gateway sees it: frames with a 16-byte header (magic, type, payload
// length, reserved; big-endian), the client's login request in its two layouts, the
// login-server reply with the client's network parameters and access rules, and the error
// frames that end a session. Written here on its own, not borrowed from the client, so that a
// client misreading the format meets a gateway that reads it right.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/stream.hpp"

namespace tools::gatesim::vone::frame {

inline constexpr size_t HeaderSize = 16;
inline constexpr size_t MaxPayload = 0xfff1;

inline constexpr uint32_t TypeLogin = 3;          // client: session identifier
inline constexpr uint32_t TypeLoginReply = 4;     // gateway: network parameters
inline constexpr uint32_t TypeHandshakeDone = 7;  // client: 8 zero bytes
inline constexpr uint32_t TypeError = 8;          // gateway: 32-bit code, the session ends
inline constexpr uint32_t TypeKeepAlive = 9;      // client, empty
inline constexpr uint32_t TypeKeepAliveNoTimeout = 10;  // client, empty, when the reply said "never time out"
inline constexpr uint32_t TypeData = 15;          // one IP packet, both ways

struct Frame {
  uint32_t Magic = 0, Type = 0, Reserved = 0;
  std::vector<uint8_t> Payload;
};

// Appends one frame to `out`; false (and `out` unchanged) when the payload is too large.
bool AppendFrame(std::vector<uint8_t>& out, uint32_t type, std::span<const uint8_t> payload);
// The next frame. ErrEOF when the stream ends cleanly between frames; an error naming the
// frame when it ends inside one or declares a length no frame may have.
rt::Result<Frame> ReadFrame(rt::Stream& s);
// Whether `b` starts with a complete frame, so that reading it from a buffer will not wait.
bool StartsWithWholeFrame(std::span<const uint8_t> b);

// The login request (payload of a type-3 frame).
struct LoginRequest {
  std::string Variant;            // "standard" (264 bytes) or "alt" (328 bytes)
  std::optional<rt::IP> ClientIP;  // none when the client left it zero
  std::string SessionID;          // up to the first zero byte
};
rt::Result<LoginRequest> ParseLoginRequest(std::span<const uint8_t> payload);

// One access rule: rule type 0 lets the client reach Dest (the client makes a route of it).
struct Rule {
  rt::Prefix Dest;
  uint32_t RuleType = 0;
};

struct LoginReply {
  bool AutoStart = true, AutoReconnect = true, NeverTimeout = false, DefaultAllow = false;
  rt::IP ClientIP, Netmask;
  std::array<rt::IP, 2> Dns, Wins;  // 0.0.0.0: none
  uint32_t ServerTime = 0, Mode = 0;
  std::vector<Rule> Rules;
};
inline constexpr size_t ReplyFixedSize = 56;
inline constexpr size_t RuleSize = 44;
// The payload of the type-4 frame. Addresses go on the wire last octet first.
std::vector<uint8_t> LoginReplyPayload(const LoginReply& r);

// The payload of a type-8 frame.
std::vector<uint8_t> ErrorPayload(uint32_t code);

// The codes a gateway ends sessions with, each with a word for commands and events.
struct ErrorCode {
  uint32_t Code;
  std::string_view Word;
};
inline constexpr std::array<ErrorCode, 11> ErrorCodes{{
    {39, "session-invalid"},
    {40, "no-address"},
    {41, "no-rules"},
    {42, "kicked"},
    {45, "no-dhcp"},
    {50, "timeout"},
    {51, "no-dns-domains"},
    {52, "bad-virtual-ip"},
    {53, "busy"},
    {56, "failover"},
    {57, "account-restricted"},
}};
// A code given as a number (decimal or 0x hexadecimal, 32 bits) or as one of the words.
std::optional<uint32_t> ParseErrorCode(std::string_view s);
// The word of a known code, else the number.
std::string ErrorCodeWord(uint32_t code);

}  // namespace tools::gatesim::vone::frame
