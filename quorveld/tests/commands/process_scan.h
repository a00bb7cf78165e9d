#pragma once
// What the command tests look at in /proc: whether any process of a group, or one process, is
// left.

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel::agent::testing {

// The process group of `pid`, or -1.
inline long process_group_of(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(file, line)) {
    return -1;
  }
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string state;
  long parent = 0;
  long group = -1;
  fields >> state >> parent >> group;
  return group;
}

// Whether a process that is not a zombie still belongs to group `group`.
inline bool group_has_processes(long group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    long pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) {
      continue;
    }
    if (process_group_of(name) != group) {
      continue;
    }
    std::ifstream file("/proc/" + name + "/stat");
    std::string line;
    std::getline(file, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    fields >> state;
    if (state != "Z") {
      return true;
    }
  }
  return false;
}

// Whether group `group` has ended within a few seconds: a killed process takes a moment to
// go, so the tests give it that moment.
inline bool group_ends(long group) {
  for (int i = 0; i < 250; ++i) {
    if (!group_has_processes(group)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether process `pid` has ended (or is a zombie) within a few seconds.
inline bool process_ends(long pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
      return true;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    fields >> state;
    if (state == "Z") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

} // namespace quorvel::agent::testing
