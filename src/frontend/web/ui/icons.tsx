// Line icons of the navigation rail and the picker, drawn in the current
// text colour.
import type { JSX } from "preact";
import type { ViewName } from "../app/model.js";

export type IconName = ViewName | "lock" | "folder" | "file";

const paths: Record<IconName, string> = {
    share: "M4 7h6l2 2h8v10H4z M12 12v5 M9.5 14.5 12 12l2.5 2.5",
    people: "M9 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6z M3 19c0-3 3-5 6-5s6 2 6 5 M16 11a2.5 2.5 0 1 0 0-5 M17 14c2 .5 4 2 4 5",
    activity: "M4 6h16 M4 10h16 M4 14h10 M4 18h7",
    monitor: "M3 13h4l2-5 4 10 2-5h6",
    integrations: "M8 8 4 12l4 4 M16 8l4 4-4 4 M14 5l-4 14",
    advanced: "M4 6h10 M18 6h2 M4 12h4 M12 12h8 M4 18h12 M20 18h0 M14 4v4 M8 10v4 M16 16v4",
    settings: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z M12 3v3 M12 18v3 M3 12h3 M18 12h3 M5.6 5.6l2.1 2.1 M16.3 16.3l2.1 2.1 M5.6 18.4l2.1-2.1 M16.3 7.7l2.1-2.1",
    lock: "M6 11h12v9H6z M8.5 11V8a3.5 3.5 0 0 1 7 0v3",
    folder: "M4 7h6l2 2h8v10H4z",
    file: "M7 3h7l4 4v14H7z M14 3v4h4",
};

export function Icon({ name }: { name: IconName }): JSX.Element {
    return (
        <svg class="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
            <path d={paths[name]} />
        </svg>
    );
}
