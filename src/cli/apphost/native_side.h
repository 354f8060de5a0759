// The native side of the app host: the main thread's event loop that shows
// the app to the user, and the two notices the sensor task sends it.
//
// The service side (run_app.h) calls Run on the process's main thread; the
// sensor task calls Started and Finished from its own thread. The native
// side calls back into the service side only through the three exported
// functions of sensor_control.h (start, stop, local-network activity).
#pragma once

namespace qel::apphost {

// How the app was launched and what the managed preferences allow.
struct LaunchFlags {
  bool background = false;                  // launched in the background
  bool skip_introduction = false;           // managed preferences skip it
  bool location_requests_disabled = false;  // managed preferences forbid the prompt
  bool defer_introduction = false;          // put off for this launch
  bool allow_introduction_later = false;    // managed preferences allow "Later"

  friend bool operator==(const LaunchFlags&, const LaunchFlags&) = default;
};

class NativeSide {
 public:
  virtual ~NativeSide() = default;

  // Runs the event loop on the calling (main) thread until the app ends and
  // returns the process's exit code: 0 after a normal end, the finished
  // notice's code when that was not 0. Returns 0 at once, without a loop,
  // when another instance of the app runs (that one is brought forward).
  virtual int Run(const LaunchFlags& flags) = 0;

  // The sensor has started. Any thread; queued to the main thread, returns
  // at once.
  virtual void Started() = 0;

  // The sensor task has ended with `code` (0: stopped, or never started; 1:
  // the service failed to start). Any thread; queued to the main thread,
  // returns at once. A code other than 0 ends the app with that code; 0 ends
  // it through the normal quit path.
  virtual void Finished(int code) = 0;
};

}  // namespace qel::apphost
