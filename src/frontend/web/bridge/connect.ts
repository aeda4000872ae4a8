import type { Bridge } from "./bridge.js";
import { httpBridge, tokenFromHash } from "./http.js";
import { webkitBridge, windowMessageHandler } from "./webkit.js";

// The window's bridge when the page runs inside it, else browser mode.
export function connectBridge(): Bridge {
    const handler = windowMessageHandler();
    return handler ? webkitBridge(handler) : httpBridge(tokenFromHash(location.hash));
}
