// The app host's native side on Linux, where there is no window, menu bar
// or Location prompt: the introduction never shows, and the app is quit by
// SIGINT or SIGTERM (which end the stop context directly) or by Quit.
//
// Run works through a main queue on the calling thread, the way the native
// event loop does: at launch it calls qel_start_sensor and reports
// local-network activity through qel_set_local_network_activity_allowed,
// allowed unless the introduction was deferred for this launch (no later
// step of this platform could allow it). The started notice logs "Qel
// Sensor is running." The finished notice ends the loop: a code other than 0
// first writes "Qel could not start; see the user's Qel logs." to standard
// error (a session process's system log) and becomes Run's result.
//
// No single-instance rule applies here: a second copy of the same user
// finds the store locked and ends with 0 (sensor_task.h).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "cli/apphost/native_side.h"

namespace qel::apphost {

class HeadlessNativeSide final : public NativeSide {
 public:
  int Run(const LaunchFlags& flags) override;
  void Started() override;
  void Finished(int code) override;

  // The user's quit: ends the loop at once when the sensor has finished,
  // otherwise requests its stop and ends on the finished notice. Any thread.
  void Quit();

 private:
  void Post(std::function<void()> fn);
  void Terminate(int code);  // main thread

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Main thread only.
  bool running_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool terminating_ = false;
  int code_ = 0;
};

}  // namespace qel::apphost
