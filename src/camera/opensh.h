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

// Reloads every browser window (Ctrl+r). Sets XAUTHORITY from the settings, and DISPLAY from
// them when the process has none; waits only for the window search. The key presses run after
// it returns, one window after the other on a thread of their own, across refreshes too (the
// key goes to the active window, so two at once could reload one window twice and the other
// not at all). Each is reaped; one still running after kKeyPressTurnMs is killed.
void refresh_cam();

// An activation takes a fraction of a second. One that never ends is for the hidden window the
// browser keeps, which no window manager activates: "windowactivate --sync" waits for ever.
constexpr int kKeyPressTurnMs = 2000;
