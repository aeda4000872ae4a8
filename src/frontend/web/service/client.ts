// Typed access to the desktop service over whichever bridge the page has.
import type { Bridge } from "../bridge/bridge.js";
import type { OperationName, Operations } from "./operations.js";
import type { State } from "./types.js";

export class ServiceClient {
    constructor(private readonly bridge: Bridge) {}

    call<Op extends OperationName>(op: Op, ...args: Operations[Op]["args"]): Promise<Operations[Op]["result"]> {
        return this.bridge.call(op, args) as Promise<Operations[Op]["result"]>;
    }

    // Whether PickFolder and PickFile open the host's own dialogs.
    get nativeDialogs(): boolean {
        return this.bridge.nativeDialogs ?? true;
    }

    openURL(url: string): void {
        if (this.bridge.openURL) this.bridge.openURL(url);
        else window.open(url, "_blank", "noopener,noreferrer");
    }

    onState(fn: (state: State) => void): void {
        this.bridge.on("state", (value) => fn(value as State));
    }

    onLog(fn: (line: string) => void): void {
        this.bridge.on("log", (value) => fn(String(value)));
    }
}
