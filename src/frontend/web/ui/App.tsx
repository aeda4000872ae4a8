// The page: the rail, the main area with its notices and views, and apart
// from them the lock screen and the open questions.
import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { AppModel } from "../app/model.js";
import { Confirmations } from "./ConfirmDialog.js";
import { LockScreen } from "./LockScreen.js";
import { PathPicker } from "./PathPicker.js";
import { ErrorBanner, RestartNotice } from "./Notices.js";
import { Rail } from "./Rail.js";
import { Views } from "./Views.js";
import { ModelContext, useModelUpdates } from "./context.js";

export function App({ model }: { model: AppModel }): JSX.Element {
    useModelUpdates(model);
    const main = useRef<HTMLElement>(null);
    const locked = model.state?.locked === true;

    useEffect(() => {
        document.documentElement.lang = model.locale.tag;
    }, [model.locale.tag]);
    useEffect(() => {
        main.current?.scrollTo({ top: 0 });
    }, [model.view]);

    return (
        <ModelContext.Provider value={model}>
            <div class="frame" inert={locked} aria-hidden={locked}>
                <Rail />
                <main ref={main} class="main">
                    <ErrorBanner />
                    <RestartNotice />
                    <Views />
                </main>
            </div>
            <LockScreen />
            <Confirmations />
            <PathPicker />
        </ModelContext.Provider>
    );
}
