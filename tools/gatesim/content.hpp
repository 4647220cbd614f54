#pragma once
// The bytes of every simulated download. Byte n of a body is content_byte(n), a pattern
// with a prime period, so any receiver (test, benchmark, demo) can check what arrived
// without asking the simulator, and a slip by one byte or one segment shows up at once.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace tools::gatesim {

inline constexpr uint64_t ContentPeriod = 65521;

inline constexpr uint8_t ContentByte(uint64_t offset) {
  uint64_t k = offset % ContentPeriod;
  return uint8_t((k * 2654435761u) >> 13);
}

// One period plus 64 KiB, so that any slice of up to 64 KiB starting anywhere is contiguous.
class ContentPattern {
 public:
  static constexpr size_t MaxSlice = 65536;
  static const ContentPattern& Get() {
    static const ContentPattern P;
    return P;
  }
  // Points at `len` (<= kMaxSlice) bytes equal to content_byte(offset), ... ; valid for the
  // life of the program.
  const uint8_t* At(uint64_t offset) const { return buf_.data() + offset % ContentPeriod; }

  void Fill(uint64_t offset, std::span<uint8_t> out) const {
    while (!out.empty()) {
      size_t n = out.size() < MaxSlice ? out.size() : MaxSlice;
      std::memcpy(out.data(), At(offset), n);
      out = out.subspan(n);
      offset += n;
    }
  }
  // Index of the first byte that differs from the pattern, or data.size() when all match.
  size_t Mismatch(uint64_t offset, std::span<const uint8_t> data) const {
    size_t done = 0;
    while (done < data.size()) {
      size_t n = data.size() - done < MaxSlice ? data.size() - done : MaxSlice;
      if (std::memcmp(data.data() + done, At(offset + done), n) != 0) {
        for (size_t i = 0; i < n; i++)
          if (data[done + i] != ContentByte(offset + done + i)) return done + i;
      }
      done += n;
    }
    return data.size();
  }

 private:
  ContentPattern() {
    for (size_t i = 0; i < buf_.size(); i++) buf_[i] = ContentByte(i);
  }
  std::array<uint8_t, ContentPeriod + MaxSlice> buf_{};
};

}  // namespace tools::gatesim
