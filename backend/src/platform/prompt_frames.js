// Injected by the shell before the page's own scripts when the page is painted without compositing (where OpenGL is
// drawn by the CPU). There the engine runs animation frames from a timer a whole frame (16.7 ms) after they are
// asked for, not at the screen's next refresh, and the terminal draws what it has parsed at the next animation
// frame: every keystroke's echo waited for that timer. For a short while after the user types or pastes, a frame
// the page asks for runs as soon as the current task ends instead, and the engine paints at once. Output that
// follows no input keeps the engine's pacing, so a flood still draws at most once a frame. With compositing the
// frames follow the screen's refresh and this script is not injected.
(() => {
    'use strict';
    const AFTER_INPUT_MS = 100;
    let promptUntil = 0;
    const noteInput = () => {
        promptUntil = Date.now() + AFTER_INPUT_MS;
    };
    // In the capture phase on the window: before any of the page's handlers, whatever they do with the event.
    for (const type of ['keydown', 'paste', 'input']) {
        window.addEventListener(type, noteInput, true);
    }
    const nativeRequest = window.requestAnimationFrame.bind(window);
    const nativeCancel = window.cancelAnimationFrame.bind(window);
    // Timer ids are handed out negated, so that they never meet the engine's own frame ids.
    window.requestAnimationFrame = (callback) => {
        if (Date.now() >= promptUntil) {
            return nativeRequest(callback);
        }
        return -setTimeout(() => callback(performance.now()), 0);
    };
    window.cancelAnimationFrame = (id) => (id < 0 ? clearTimeout(-id) : nativeCancel(id));
})();
