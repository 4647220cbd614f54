#pragma once
// The two halves of an A-record lookup through the tunnel: the query we send and the
// answer we accept. Plain RFC 1035 messages, no EDNS.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/userspace/loop.hpp"
#include "pkg/userspace/stack.hpp"

namespace userspace {

// One question (host as a fully qualified name, type A, class IN), recursion desired, no
// compression and no additional records. Fails for a name that cannot be encoded (longer
// than 255 bytes with its final dot, an empty label, a label over 63 bytes).
rt::Result<std::vector<uint8_t>> BuildAQuery(std::string_view host, uint16_t id);
// The same with the ID taken from the clock (low 16 bits of the nanoseconds since 1970).
rt::Result<std::vector<uint8_t>> BuildAQuery(std::string_view host);

// The address of the first type-A record in the answer section. The ID and the question
// are not compared with the query. "no A record in response" when there is none; a
// message that does not parse fails with the reason.
rt::Result<rt::IP> ParseA(std::span<const uint8_t> msg);

// One A query for host to server:53 through `nif`, for a task on `loop`; no retries;
// `timeout` or the context's deadline, whichever comes first.
Awaitable<rt::Result<rt::IP>> LookupAAsync(Netif& nif, Loop& loop, const rt::Context& ctx, const rt::IP& server,
                                           const std::string& host, rt::Duration timeout);

}  // namespace userspace
