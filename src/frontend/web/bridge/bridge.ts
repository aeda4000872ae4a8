// The one place that knows how the page reaches the desktop service: in the
// program's window through WebKit script messages, in a browser through HTTP
// and a WebSocket on loopback. Everything else calls operations by name and
// listens to events through a Bridge.

export type EventName = "state" | "log";

export interface Bridge {
    // Runs one service operation; rejects with a ServiceError carrying the
    // service's message when the operation fails.
    call(op: string, args: unknown[]): Promise<unknown>;
    on(event: EventName, fn: (value: unknown) => void): void;
    // Whether the host shows its own dialogs for PickFolder and PickFile;
    // without them (browser mode) the page lets the user pick with its own
    // picker over ListFolder. Absent means it does.
    readonly nativeDialogs?: boolean;
    // Shows a web address outside the page; absent, the page opens it as a
    // new window (a new tab in a browser; the program's window hands it to
    // the desktop's browser).
    openURL?(url: string): void;
}

// A failed operation. The message is the service's own wording, which the
// page translates.
export class ServiceError extends Error {
    override name = "ServiceError";
}

// The message of whatever a call was rejected with.
export function errorMessage(reason: unknown): string {
    if (reason instanceof Error) return reason.message;
    if (typeof reason === "string") return reason;
    if (typeof reason === "object" && reason !== null && "message" in reason) return String(reason.message);
    return String(reason);
}

// The listeners of each event, in the order they were added.
export class EventListeners {
    private readonly listeners = new Map<string, ((value: unknown) => void)[]>();

    add(event: EventName, fn: (value: unknown) => void): void {
        this.listeners.set(event, [...(this.listeners.get(event) ?? []), fn]);
    }

    emit(event: string, value: unknown): void {
        for (const fn of this.listeners.get(event) ?? []) fn(value);
    }
}
