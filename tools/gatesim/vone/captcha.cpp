/*
 * Makes captcha texts from random bytes and draws them as grayscale PNGs. NewText picks TextLength
 * alphabet characters. Picture gives each character its own cell and scales every font dot of its
 * Glyph to a Scale×Scale square. Each character sits at a random vertical offset over random light
 * noise, and the pixels then go to EncodeGrayPng.
 */
#include "tools/gatesim/vone/captcha.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "tools/gatesim/png.hpp"

namespace tools::gatesim::vone::captcha {

namespace {

struct Glyph {
  char Ch;
  std::array<const char*, GlyphHeight> Rows;
};

// clang-format off
constexpr std::array<Glyph, Alphabet.size()> Font{{
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
}};
// clang-format on

const Glyph* Find(char c) {
  for (auto& g : Font)
    if (g.Ch == c) return &g;
  return nullptr;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  // A zero count skips the call; a failing generator ends the process instead of returning
  // predictable bytes.
  if (n && RAND_bytes(b.data(), int(n)) != 1) abort();  // no randomness: nothing safe to hand out
  return b;
}

// Room above and below the characters for their vertical jitter.
constexpr uint32_t Jitter = 6;

}  // namespace

std::string NewText() {
  std::string out;
  // Each byte picks a character by its remainder modulo the alphabet's 18 entries.
  for (uint8_t b : RandomBytes(TextLength)) out.push_back(Alphabet[b % Alphabet.size()]);
  return out;
}

std::vector<uint8_t> Picture(std::string_view text) {
  const uint32_t cell = GlyphWidth * Scale;
  const uint32_t n = uint32_t(text.size());
  // With four characters a cell is 20 pixels wide, so the width is 8 + 4 × 28 = 120 and the height
  // is 16 + 12 + 28 = 56.
  const uint32_t width = Gap + n * (cell + Gap);
  const uint32_t height = 2 * Gap + 2 * Jitter + GlyphHeight * Scale;
  // A light speckled background, so the picture is not trivially clean.
  std::vector<uint8_t> px = RandomBytes(size_t(width) * height);
  // Background grays fall in 200..255, well above Ink.
  for (auto& p : px) p = uint8_t(200 + p % 56);
  auto jitter = RandomBytes(n);
  for (uint32_t i = 0; i < n; i++) {
    const Glyph* g = Find(text[i]);
    // A character the font lacks leaves its cell blank.
    if (!g) continue;
    uint32_t x0 = Gap + i * (cell + Gap);
    // The top edge moves between 8 and 20, so the 28-pixel-tall glyph always ends by row 48,
    // inside the 56-row picture.
    uint32_t y0 = Gap + jitter[i] % (2 * Jitter + 1);
    for (uint32_t row = 0; row < GlyphHeight; row++)
      for (uint32_t col = 0; col < GlyphWidth; col++) {
        if (g->Rows[row][col] != '#') continue;
        for (uint32_t dy = 0; dy < Scale; dy++)
          for (uint32_t dx = 0; dx < Scale; dx++)
            px[size_t(y0 + row * Scale + dy) * width + x0 + col * Scale + dx] = Ink;
      }
  }
  return EncodeGrayPng(width, height, px);
}

}  // namespace tools::gatesim::vone::captcha
