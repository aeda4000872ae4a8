// The bridge of browser mode. The program serves the page on loopback and
// gives the browser an address ending in #token=...; every request carries
// that token.
//   POST /api/call, header X-Tessaline-Token, body {"op": ..., "args": [...]}
//     answers 200 with {"result": value} or {"error": "the service's message"};
//     any other status is a refusal of the request itself.
//     An answer may also carry "download": the address of a file the
//     operation saved for the page (ExportLogs), fetched once with the token.
//   GET /api/events?token=... (WebSocket) sends {"event": name, "value": value}.
// There are no file dialogs: the page uses its own picker.
import { type Bridge, EventListeners, ServiceError } from "./bridge.js";

// Waiting time before the event stream is opened again after it dropped.
const reconnectDelayMs = 2000;

export function tokenFromHash(hash: string): string {
    return new URLSearchParams(hash.replace(/^#/, "")).get("token") ?? "";
}

interface CallAnswer {
    result?: unknown;
    error?: string;
    download?: string;
}

// Has the browser save the file at `address` (a path of the program's own).
function startDownload(address: string, token: string): void {
    const link = document.createElement("a");
    link.href = `${address}&token=${encodeURIComponent(token)}`;
    link.download = "";
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
}

export function httpBridge(token: string): Bridge {
    const listeners = new EventListeners();

    const openEvents = (): void => {
        const scheme = location.protocol === "https:" ? "wss:" : "ws:";
        const socket = new WebSocket(`${scheme}//${location.host}/api/events?token=${encodeURIComponent(token)}`);
        socket.addEventListener("message", (message) => {
            if (typeof message.data !== "string") return;
            const { event, value } = JSON.parse(message.data) as { event: string; value: unknown };
            listeners.emit(event, value);
        });
        socket.addEventListener("close", () => setTimeout(openEvents, reconnectDelayMs));
    };
    openEvents();

    return {
        async call(op, args) {
            const response = await fetch("/api/call", {
                method: "POST",
                headers: { "Content-Type": "application/json", "X-Tessaline-Token": token },
                body: JSON.stringify({ op, args }),
            });
            if (!response.ok) {
                throw new ServiceError(`${op}: HTTP ${response.status} ${(await response.text()).trim()}`.trim());
            }
            const answer = (await response.json()) as CallAnswer;
            if (typeof answer.error === "string") throw new ServiceError(answer.error);
            if (typeof answer.download === "string" && answer.download.startsWith("/api/download?")) {
                startDownload(answer.download, token);
            }
            return answer.result ?? null;
        },
        on: (event, fn) => listeners.add(event, fn),
        nativeDialogs: false,
    };
}
