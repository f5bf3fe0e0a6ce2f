#pragma once

// The automation driver (WebKitWebDriver, which the end-to-end tests use) and the engine's inspector, which
// only the driver may have. Private to the platform folder.

namespace velto::platform {

// Whether the automation driver started this process and automation is asked for (VELTO_AUTOMATION=1): only
// then does the web context allow automation and the view count as driven by it. Any thread.
bool automation_enabled();

// The engine opens an unauthenticated inspector (script in the page, its storage, the bridge) on a port named
// by any of several WEBKIT_INSPECTOR_* variables, and offers "Inspect Element" while one is set. Only the
// automation driver may ask for it; otherwise every such variable goes before the engine starts.
// Main thread, before the engine starts.
void remove_inspector_variables();

} // namespace velto::platform
