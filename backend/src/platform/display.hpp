#pragma once

// What the shell learns of the screen before the window exists: opening the display, and whether the web
// engine's OpenGL would be drawn by the CPU. Private to the platform folder.

namespace velto::platform {

// Opens the display through GTK, trying again for a short while when it fails although one is named. An X
// server that loses its last client resets itself (Xvfb does so unless started with -noreset); a connection
// it accepts in that moment is closed before its handshake completes, and opening the display fails although
// the server is back a moment later. Two copies started together, or one started just as the last other
// client leaves, can meet that moment; reloading the server's GL and keyboard files makes it last a few
// hundred milliseconds on a busy machine. Once the handshake has completed the connection counts as a client
// and no reset can drop it. Main thread only.
bool open_display();

// Whether the web engine's OpenGL would be drawn by the CPU (Mesa's llvmpipe or softpipe) rather than by a
// GPU: Mesa is told so (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER), or no DRM render node this process may open
// has a GPU driver behind it (a virtual machine without one, a container, a remote X server); the virtual
// drivers vgem and vkms draw nothing themselves, and vmwgfx (VMware's SVGA3D) ends on the host's CPU as often
// as not. It reads a few sysfs links and never loads OpenGL, which would cost this process tens of megabytes.
// Any thread.
bool gl_is_software();

} // namespace velto::platform
