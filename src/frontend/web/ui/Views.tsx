// One section per view; only the current one is shown. Each view is drawn
// afresh whenever the model asks for a redraw.
import type { JSX } from "preact";
import type { ViewName } from "../app/model.js";
import type { TextKey } from "../i18n/locale.js";
import { useModel } from "./context.js";

const viewTitles: Record<ViewName, TextKey> = {
    share: "share.title",
    people: "people.title",
    activity: "act.title",
    monitor: "mon.title",
    integrations: "int.title",
    advanced: "adv.title",
    settings: "set.title",
};

function ViewSection({ view }: { view: ViewName }): JSX.Element {
    const model = useModel();
    const current = model.view === view;
    return (
        <section class="view" id={`view-${view}`} hidden={!current} aria-labelledby={`view-title-${view}`}>
            <h1 id={`view-title-${view}`}>{model.t(viewTitles[view])}</h1>
        </section>
    );
}

export function Views(): JSX.Element {
    const model = useModel();
    return (
        <>
            {(Object.keys(viewTitles) as ViewName[]).map((view) => (
                <ViewSection key={model.view === view ? `${view}-${model.redraws}` : view} view={view} />
            ))}
        </>
    );
}
