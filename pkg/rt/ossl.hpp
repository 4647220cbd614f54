#pragma once
// Shared by the files of rt that call OpenSSL directly; not for use outside rt.
#include <memory>
#include <string>
#include <string_view>

namespace rt::detail {

// unique_ptr deleter for an OpenSSL free function.
template <class T, void (*F)(T*)>
struct OsslFree {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using OsslPtr = std::unique_ptr<T, OsslFree<T, F>>;

// The newest OpenSSL error of this thread as text (the queue is cleared), or `fallback`
// when the queue is empty.
std::string openssl_reason(std::string_view fallback);

}  // namespace rt::detail
