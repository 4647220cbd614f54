#pragma once
// Lower case for keyring entry keys, without a text library: entries stored earlier were
// keyed with the simple (one code point to one) Unicode lower-case mapping, and the same
// text must keep finding them.

namespace secrets {

// The simple lower-case mapping of one code point; anything without one maps to itself.
char32_t LowerRune(char32_t r);

}  // namespace secrets
