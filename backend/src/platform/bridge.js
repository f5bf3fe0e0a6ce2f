// The page bridge, injected by the shell into the application's page before any of the page's own scripts run.
// It offers `window.veltoBridge`: invoke(name, args) calls a backend command; listen(event, handler) subscribes to
// backend events; emit/emitTo send events to the application's pages. Everything crosses as JSON text.
(() => {
    'use strict';
    if (window.veltoBridge) {
        return;
    }
    const channel = window.webkit.messageHandlers.velto;
    const listeners = new Map(); // event name -> Map(id -> handler)
    let nextListenerId = 1;

    const post = (cmd, args, extra) => {
        let text;
        try {
            text = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
            return Promise.reject(String(e && e.message ? e.message : e));
        }
        if (text === undefined) {
            text = 'null';
        }
        // A result comes as JSON text; a failure as an object holding its text, which may contain any character.
        return channel.postMessage({ ...extra, cmd: String(cmd), args: text }).then(
            (reply) => {
                if (typeof reply === 'string') {
                    return JSON.parse(reply);
                }
                if (reply !== null && typeof reply === 'object' && typeof reply.failure === 'string') {
                    return Promise.reject(reply.failure);
                }
                return null;
            },
            (e) => Promise.reject(e && typeof e.message === 'string' ? e.message : String(e)),
        );
    };

    const invoke = (name, args) => post(name, args);

    const listen = (event, handler) => {
        if (typeof handler !== 'function') {
            return Promise.reject('listen: the handler must be a function');
        }
        const name = String(event);
        let handlers = listeners.get(name);
        if (!handlers) {
            handlers = new Map();
            listeners.set(name, handlers);
        }
        const id = nextListenerId++;
        handlers.set(id, handler);
        return Promise.resolve(() => {
            handlers.delete(id);
        });
    };

    const emit = (event, payload) =>
        post('shell:emit', payload === undefined ? null : payload, { event: String(event) });
    const emitTo = (target, event, payload) =>
        post('shell:emit_to', payload === undefined ? null : payload, { target: String(target), event: String(event) });

    // Called by the shell with a JSON array of [event, payload] pairs, in the order they were emitted. Each handler
    // runs once per event; one that throws does not keep the others from running.
    const deliver = (batch) => {
        const events = JSON.parse(batch);
        const pending = [];
        for (const [event, payload] of events) {
            const handlers = listeners.get(event);
            if (!handlers) {
                continue;
            }
            for (const handler of [...handlers.values()]) {
                try {
                    const outcome = handler(payload);
                    if (outcome && typeof outcome.then === 'function') {
                        pending.push(
                            outcome.then(
                                () => undefined,
                                () => undefined,
                            ),
                        );
                    }
                } catch (e) {
                    console.error(e);
                }
            }
        }
        return pending.length ? Promise.all(pending).then(() => events.length) : events.length;
    };

    // Shell operations beyond events are not granted to the page; asking for one is refused by the shell.
    const shellOperation =
        (operation) =>
        (...args) =>
            post('shell:' + operation, { args });
    const window_ = Object.freeze({
        setTitle: shellOperation('window.set_title'),
        close: shellOperation('window.close'),
        setSize: shellOperation('window.set_size'),
    });

    Object.defineProperty(window, '__veltoDeliver', { value: deliver, writable: false, configurable: false });
    Object.defineProperty(window, 'veltoBridge', {
        value: Object.freeze({ invoke, listen, emit, emitTo, window: window_ }),
        writable: false,
        configurable: false,
    });
})();

// Desktop cues for the page, apart from the command bridge: `window.veltoDesktop.attention()` asks the shell to mark
// the window as wanting the user's attention (the bell), which it does only while the window is not focused.
(() => {
    'use strict';
    if (window.veltoDesktop) {
        return;
    }
    const attentionChannel = window.webkit.messageHandlers['velto-attention'];
    const attention = () => {
        attentionChannel.postMessage(null);
    };
    Object.defineProperty(window, 'veltoDesktop', {
        value: Object.freeze({ attention }),
        writable: false,
        configurable: false,
    });
})();
