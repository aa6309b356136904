// The camera page in the desktop browser.
#pragma once

// The launch line of the last opencamsh: user, browser, flag and page address.
extern char gwebcam[254];

// Opens camera_url + "?dev=" + the device ID in the browser as the desktop user and waits for
// the browser to end. Always 0.
// The browser gets exactly two arguments, --use-fake-ui-for-media-stream and the page address,
// and no shell sees them. It runs with the desktop user's login environment (HOME, USER,
// LOGNAME, SHELL, PATH, plus DISPLAY and XAUTHORITY from the settings), in that user's home,
// with default signal handling and none of our descriptors. Running as root, the child takes
// the user's groups and ids first; running as anyone but root or the desktop user, nothing is
// started and an error is logged. An unknown desktop user is an error too.
int opencamsh();

// Asks for a reload of every browser window (Ctrl+r) and returns at once. The reloads run on a
// thread of their own, started on first use, one at a time: the key goes to the active window,
// so two at once could reload one window twice and the other not at all. One reload may wait
// while another runs; requests made while one waits are merged into it (logged at debug level),
// so a flood of requests costs at most two reloads and no thread. A reload runs the window
// search and then the key presses, one window after the other, with DISPLAY and XAUTHORITY from
// the settings (none when `xauthority` is empty) whatever the process inherited; the process's
// own environment is not changed. Each key press is reaped; one still running after
// kKeyPressTurnMs is killed. The reload thread blocks every signal and never keeps the process
// from ending; when it cannot be started, an error is logged, the request is dropped and the
// next one tries again.
void refresh_cam();

// True while a reload runs or waits.
bool refresh_cam_pending();

// An activation takes a fraction of a second. One that never ends is for the hidden window the
// browser keeps, which no window manager activates: "windowactivate --sync" waits for ever.
constexpr int kKeyPressTurnMs = 2000;
