/*
 * Checks that QueryEscape form-encodes one query component: unreserved characters stay, a space
 * becomes '+', and every other byte, including NUL and UTF-8, becomes uppercase %XX.
 */
#include "pkg/https/url.hpp"

#include <gtest/gtest.h>

TEST(QueryEscape, FormEncodingOfOneComponent) {
  struct Case {
    std::string In, Out;
  };
  Case cases[] = {
      {"", ""},
      {"alice", "alice"},
      {"a b", "a+b"},
      {"Zm9v+/==", "Zm9v%2B%2F%3D%3D"},
      {"-_.~", "-_.~"},
      {"&=?#%", "%26%3D%3F%23%25"},
      {"é", "%C3%A9"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (auto& c : cases) EXPECT_EQ(https::QueryEscape(c.In), c.Out) << c.In;
}
