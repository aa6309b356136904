// A desktop for the camera page, as on the board: a private X display with a window manager,
// the desktop user, the camera page server (tools/camera_page.py) and a browser wrapper that
// records how it was started and runs Debian's Chromium as "chromium-browser".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace support {

// The programs the camera tests need that cannot be found, e.g. "Xvfb chromium"; empty when
// all are there. `with_browser` false leaves Chromium out.
std::string camera_programs_missing(bool with_browser = true);

// The user the browser runs as. Run as root, a user made for this test (removed at the end,
// with every process it still runs and whatever it left in /tmp), whose home lies in a
// temporary directory; otherwise
// ourselves, with our own home.
class DesktopUser {
 public:
  DesktopUser();
  ~DesktopUser();
  DesktopUser(const DesktopUser&) = delete;
  DesktopUser& operator=(const DesktopUser&) = delete;
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  const std::string& shell() const { return shell_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  bool made() const { return made_; }
  // A directory of the test that the user may write in.
  const std::string& dir() const { return dir_.path(); }
  // Hands a file or directory of ours to the user.
  void give(const std::string& path) const;
  // In a forked child: takes the user's groups and ids when we are root; false on failure.
  bool become() const;

 private:
  TempDir dir_;
  std::string name_, home_, shell_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// Xvfb on a free display number, reached with an X authority cookie, and openbox on it
// (xdotool windowactivate needs a window manager with _NET_ACTIVE_WINDOW).
class XDisplay {
 public:
  // Writes the cookie file to `xauthority`.
  explicit XDisplay(const std::string& xauthority);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  const std::string& name() const { return name_; }  // ":N"
  const std::string& xauthority() const { return xauthority_; }
  // The windows xdotool finds by class, as numbers.
  std::vector<std::string> windows(const std::string& window_class = "chromium-browser") const;

 private:
  std::string name_, xauthority_;
  TempDir dir_;
  pid_t xvfb_ = -1, wm_ = -1;
};

// tools/camera_page.py on a free loopback port.
class CameraPage {
 public:
  CameraPage();
  ~CameraPage();
  CameraPage(const CameraPage&) = delete;
  CameraPage& operator=(const CameraPage&) = delete;
  std::string url() const;  // "http://127.0.0.1:PORT/"
  // The request target of every GET so far, in order, as it arrived (still percent-encoded).
  std::vector<std::string> requests() const;
  int count(const std::string& target) const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// "%22" and the like back to their characters.
std::string percent_decode(const std::string& text);

// How the browser wrapper found itself started.
struct Launch {
  pid_t pid = -1;  // the browser's own process (the wrapper execs Chromium)
  std::string user, cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string sig_blocked, sig_ignored;  // hexadecimal masks from /proc
  std::vector<int> fds;                  // open descriptors
};

// Everything together. The browser wrapper, given as the `browser` setting, runs Chromium with
// --class=chromium-browser, a fresh profile, a temporary directory of the test (TMPDIR, set after
// the launch is noted) and no first-run, sync or background traffic, then the arguments it was
// given.
class CameraDesk {
 public:
  // `with_display` false: only the user, the page and the wrapper.
  explicit CameraDesk(bool with_display = true);
  ~CameraDesk();  // ends the browser and all it started
  CameraDesk(const CameraDesk&) = delete;
  CameraDesk& operator=(const CameraDesk&) = delete;

  const DesktopUser& user() const { return *user_; }
  const XDisplay& display() const { return *display_; }
  const CameraPage& page() const { return *page_; }
  const std::string& wrapper() const { return wrapper_; }
  const std::string& xauthority() const { return xauthority_; }
  // The browser's temporary directory.
  const std::string& tmp() const { return tmp_; }

  // Sets camera_url, browser, desktop_user, display and xauthority in g_settings.
  void use_in_settings() const;
  // The same as RCUNIT_* variables for the rcunit binary.
  std::map<std::string, std::string> settings_env() const;

  // Every start of the wrapper so far, in no particular order.
  std::vector<Launch> launches() const;
  // What the browsers wrote to their standard output and error, for a failure message.
  std::string browser_output() const;
  // Asks the running browser for another window on `url`, as the desktop user; true when the
  // request was handed over.
  bool open_window(const std::string& url) const;
  // Ends every browser the wrapper started, and what they started; true when all ended.
  bool end_browser(std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  std::unique_ptr<DesktopUser> user_;
  std::string xauthority_, reports_, profile_, wrapper_, tmp_;
  std::unique_ptr<XDisplay> display_;
  std::unique_ptr<CameraPage> page_;
};

// Processes whose parent is `parent`, with their command names ("sh", "xdotool").
std::map<pid_t, std::string> children_of(pid_t parent);

}  // namespace support
