#pragma once
// The App on a bound node of its own, for the tests of the App.

#include "quorvel/desktop/app/app.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/sys/install_folders.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::desktop {

inline std::string new_id_text() {
  return mesh::DeviceKey::generate().value().id().to_string();
}

// An App on a bound node (no relays, nothing leaves the machine) and a state folder of its own.
class AppTest : public ::testing::Test {
protected:
  AppTest() {
    key_ = std::make_shared<const mesh::DeviceKey>(
        mesh::load_or_create_device_key(folder_.path()).value());
    std::optional<base::Result<mesh::MeshNode>> bound;
    const mesh::NodeRuntime runtime{io_.get_executor(), blocking_.get_executor()};
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          bound =
              co_await mesh::bind_mesh_endpoint(runtime, {}, std::nullopt, {}, {}, *key_, false);
        },
        boost::asio::detached);
    while (!bound) {
      io_.run_one();
    }
    node_ = std::move(bound->value());
  }

  ~AppTest() override {
    app_.reset();
    bool closed = false;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          co_await mesh::close_mesh_endpoint(node_->endpoint, base::SystemClock::instance());
          closed = true;
        },
        boost::asio::detached);
    while (!closed) {
      io_.run_one();
    }
    blocking_.join();
    keeper_.join();
  }

  void write_settings(const char* name, const std::string& text) {
    std::ofstream(folder_.path() / name) << text;
  }

  App& start(std::vector<std::string> open = {}, std::optional<Page> page = std::nullopt,
             FrameSteps steps = {}) {
    AppLaunch launch{
        .folders = {folder_.path(), folder_.path()},
        .location = location_,
        .runtime = io_.get_executor(),
        .key = key_,
        .node = std::make_shared<NodeSlot>(*node_),
        .keeper_files = &keeper_,
        .preferences = {.folder = folder_.path()},
        .tray_folder = tray_folder_,
        .open = std::move(open),
        .hidden = false,
        .page = page,
        .authorities = {folder_.path() / "authorities", ""},
        .here_places = [] { return HerePlaces{}; },
        .steps = std::move(steps),
        .services = {.desktop_loop = desktop_loop_,
                     .icon_png = icon_png_,
                     .update_client = update_client_,
                     .install_folders = install_folders_,
                     .clock = clock_in_use_},
    };
    app_ = App::create(std::move(launch), [this] { ++repaints_; });
    return *app_;
  }

  base::testing::TempFolder folder_;
  base::ManualClock clock_;
  // The App's clock; tests of its timed rules put `clock_` here before `start`.
  base::Clock* clock_in_use_ = &base::SystemClock::instance();
  // Where the App shows its tray and notifications; none: neither.
  std::shared_ptr<sys::DesktopLoop> desktop_loop_;
  std::optional<std::filesystem::path> tray_folder_;
  // The app's icon for notifications; tests of them put it here.
  base::Bytes icon_png_;
  // Where the program runs from and where installed copies do, and the steps of its own update;
  // tests of that update put an installed copy and steps of their own here.
  std::optional<AppLocation> location_;
  std::vector<std::filesystem::path> install_folders_ = sys::installed_program_folders();
  std::optional<AppUpdateClient> update_client_;
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_{1};
  boost::asio::thread_pool keeper_{1};
  std::shared_ptr<const mesh::DeviceKey> key_;
  std::optional<mesh::MeshNode> node_;
  std::unique_ptr<App> app_;
  // Counted on the threads that ask for frames.
  std::atomic<int> repaints_ = 0;
};

} // namespace quorvel::desktop
