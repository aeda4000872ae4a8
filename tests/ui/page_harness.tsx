// Mounts the page's picker on its own model over the page's real bridge, so
// that the browser tests can open it, and export the log through that
// bridge, without views that offer them.
import { render } from "preact";
import { AppModel } from "../../src/frontend/web/app/model.js";
import { connectBridge } from "../../src/frontend/web/bridge/connect.js";
import { ServiceClient } from "../../src/frontend/web/service/client.js";
import { ModelContext, useModelUpdates } from "../../src/frontend/web/ui/context.js";
import { PathPicker } from "../../src/frontend/web/ui/PathPicker.js";

const client = new ServiceClient(connectBridge());
const model = new AppModel(client);

function Harness() {
    useModelUpdates(model);
    return (
        <ModelContext.Provider value={model}>
            <PathPicker />
        </ModelContext.Provider>
    );
}

const root = document.createElement("div");
document.body.append(root);
render(<Harness />, root);
interface HarnessWindow {
    choose(kind: "folder" | "file"): Promise<string>;
    exportLogs(): Promise<string>;
}
const harness = window as unknown as HarnessWindow;
harness.choose = (kind) => model.choosePath(kind);
harness.exportLogs = () => client.call("ExportLogs");
