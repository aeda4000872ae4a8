// Mounts the page's picker on its own model over the page's real bridge, so
// that the browser test can open it without a view that offers it.
import { render } from "preact";
import { AppModel } from "../../src/frontend/web/app/model.js";
import { connectBridge } from "../../src/frontend/web/bridge/connect.js";
import { ServiceClient } from "../../src/frontend/web/service/client.js";
import { ModelContext, useModelUpdates } from "../../src/frontend/web/ui/context.js";
import { PathPicker } from "../../src/frontend/web/ui/PathPicker.js";

const model = new AppModel(new ServiceClient(connectBridge()));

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
(window as unknown as { choose: (kind: "folder" | "file") => Promise<string> }).choose = (kind) =>
    model.choosePath(kind);
