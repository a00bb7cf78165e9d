#pragma once
// Whole text files the tests write and read back.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::mesh::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace quorvel::mesh::testing
