#pragma once
// JPEG pictures of one colour, made as the machine's helper makes them (4:4:4), for the tests
// of unpacking and frames.

#include "quorvel/base/bytes.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace quorvel::desktop::testing {

struct Colour {
  std::uint8_t r, g, b;
};

inline base::Bytes jpeg_of(int width, int height, Colour colour) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = colour.r;
    rgb[i + 1] = colour.g;
    rgb[i + 2] = colour.b;
  }
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
  EXPECT_EQ(failed, 0) << tjGetErrorStr2(encoder);
  base::Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

} // namespace quorvel::desktop::testing
