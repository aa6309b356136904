// The camera page in the desktop browser.
#pragma once

// Opens camera_url + "?dev=" + the device ID in the browser as the desktop user and waits for
// the browser to end. Always 0.
int opencamsh();
// Reloads every browser window (Ctrl+r), without waiting for the key presses to finish.
void refresh_cam();
