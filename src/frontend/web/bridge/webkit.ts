// The bridge inside the program's window. Calls are WebKit script messages
// {op, args} to the handler "tessaline", which the window answers with the
// operation's result or an error message. Events arrive when the window runs
// tessalineEvent(name, value) in the page.
import { type Bridge, EventListeners, ServiceError, errorMessage } from "./bridge.js";

interface ScriptMessageHandler {
    postMessage(message: { op: string; args: unknown[] }): Promise<unknown>;
}

declare global {
    interface Window {
        webkit?: { messageHandlers?: { tessaline?: ScriptMessageHandler } };
        tessalineEvent?: (name: string, value: unknown) => void;
    }
}

// The window's message handler, when the page runs inside the window.
export function windowMessageHandler(): ScriptMessageHandler | undefined {
    return window.webkit?.messageHandlers?.tessaline;
}

export function webkitBridge(handler: ScriptMessageHandler): Bridge {
    const listeners = new EventListeners();
    window.tessalineEvent = (name, value) => listeners.emit(name, value);
    return {
        async call(op, args) {
            try {
                return await handler.postMessage({ op, args });
            } catch (reason) {
                throw new ServiceError(errorMessage(reason));
            }
        },
        on: (event, fn) => listeners.add(event, fn),
        nativeDialogs: true,
    };
}
