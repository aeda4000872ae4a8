// The error banner and the notice that edits wait for a restart of sharing.
import type { JSX } from "preact";
import { useModel } from "./context.js";

export function ErrorBanner(): JSX.Element | null {
    const model = useModel();
    if (model.banner === "") return null;
    return (
        <div class="banner" role="alert">
            <p>{model.banner}</p>
            <button type="button" class="quiet" onClick={() => model.dismissBanner()}>
                {model.t("banner.dismiss")}
            </button>
        </div>
    );
}

export function RestartNotice(): JSX.Element | null {
    const model = useModel();
    const text = model.restartNotice();
    if (!text) return null;
    return (
        <div class="notice" role="status">
            <p>{model.t(text)}</p>
            <button
                type="button"
                disabled={model.restarting}
                aria-busy={model.restarting}
                onClick={() => void model.restartSharing()}
            >
                {model.t("restart.button")}
            </button>
        </div>
    );
}
