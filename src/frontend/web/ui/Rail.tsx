// The navigation rail: brand and version, a button per view, "Lock now"
// when an app password is set, and the status line.
import type { JSX } from "preact";
import { railViews, type ViewName } from "../app/model.js";
import type { TextKey } from "../i18n/locale.js";
import { useModel } from "./context.js";
import { Icon } from "./icons.js";

const viewLabels: Record<ViewName, TextKey> = {
    share: "nav.share",
    people: "nav.people",
    activity: "nav.activity",
    monitor: "nav.monitor",
    integrations: "nav.integrations",
    advanced: "nav.advanced",
    settings: "nav.settings",
};

function ViewButton({ view }: { view: ViewName }): JSX.Element {
    const model = useModel();
    const current = model.view === view;
    return (
        <button
            type="button"
            class={current ? "rail-button current" : "rail-button"}
            aria-current={current ? "page" : undefined}
            onClick={() => model.select(view)}
        >
            <Icon name={view} />
            <span>{model.t(viewLabels[view])}</span>
        </button>
    );
}

function StatusLine(): JSX.Element {
    const model = useModel();
    const status = model.statusLine();
    return (
        <p class={`status status-${status.style}`} title={status.tooltip} role="status">
            <span class="status-dot" aria-hidden="true" />
            {model.t(status.key)}
        </p>
    );
}

export function Rail(): JSX.Element {
    const model = useModel();
    return (
        <nav class="rail" aria-label={model.t("nav.sections")}>
            <div class="brand">
                <span class="brand-name">Tessaline</span>
                <span class="version">{model.versionLabel()}</span>
            </div>
            <ul class="rail-views">
                {railViews.map((view) => (
                    <li key={view}>
                        <ViewButton view={view} />
                    </li>
                ))}
            </ul>
            <div class="rail-foot">
                <ViewButton view="settings" />
                {model.state?.lockEnabled && (
                    <button type="button" class="rail-button" onClick={() => void model.lockNow()}>
                        <Icon name="lock" />
                        <span>{model.t("nav.lockNow")}</span>
                    </button>
                )}
                <StatusLine />
            </div>
        </nav>
    );
}
