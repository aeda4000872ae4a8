// The picker inside the page for hosts without file dialogs (browser mode):
// a modal dialog that walks the folders of this computer and chooses a
// folder, or a file in it. Escape or Cancel closes it with nothing chosen;
// the arrow keys move between the entries, Enter opens or picks one.
import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { PickerRequest } from "../app/model.js";
import type { FolderListing } from "../service/types.js";
import { useModel } from "./context.js";
import { Icon } from "./icons.js";

function childPath(folder: string, name: string): string {
    return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

// Moves the focus to the next or previous entry of the list.
function moveFocus(event: KeyboardEvent): void {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    const current = event.target as HTMLElement;
    const item = current.closest("li");
    const next = event.key === "ArrowDown" ? item?.nextElementSibling : item?.previousElementSibling;
    const button = next?.querySelector("button");
    if (!button) return;
    event.preventDefault();
    button.focus();
}

function PickerDialog({ request }: { request: PickerRequest }): JSX.Element {
    const model = useModel();
    const dialog = useRef<HTMLDialogElement>(null);
    const list = useRef<HTMLUListElement>(null);
    // The user has typed in the path field since the last listing they
    // opened from the list; the focus then stays in the field.
    const editing = useRef(false);
    const [listing, setListing] = useState<FolderListing | null>(null);
    const [typed, setTyped] = useState("");
    const [chosenFile, setChosenFile] = useState("");
    const [error, setError] = useState("");
    // Only the answer to the latest listing is shown.
    const latest = useRef(0);
    const files = request.kind === "file";

    const open = async (path: string, fromList: boolean): Promise<void> => {
        const asked = ++latest.current;
        if (fromList) editing.current = false;
        try {
            const next = await model.listFolder(path, files);
            if (asked !== latest.current) return;
            setListing(next);
            setTyped(next.path);
            setChosenFile("");
            setError("");
            // The first entry gets the focus, unless the user is typing a path.
            requestAnimationFrame(() => {
                if (!editing.current) list.current?.querySelector("button")?.focus();
            });
        } catch (reason) {
            if (asked !== latest.current) return;
            setError(reason instanceof Error ? reason.message : String(reason));
        }
    };

    useEffect(() => {
        const element = dialog.current;
        if (!element) return;
        if (!element.open) element.showModal();
        void open("", true);
        return () => element.close();
    }, []);

    const onCancel = (event: Event): void => {
        event.preventDefault();
        model.closePicker("");
    };
    const onGo = (event: Event): void => {
        event.preventDefault();
        void open(typed.trim(), false);
    };
    const choose = (): void => {
        if (!listing) return;
        if (!files) model.closePicker(listing.path);
        else if (chosenFile) model.closePicker(childPath(listing.path, chosenFile));
    };

    const title = model.t(files ? "picker.fileTitle" : "picker.folderTitle");
    return (
        <dialog ref={dialog} class="confirm picker" aria-labelledby="picker-title" onCancel={onCancel}>
            <div class="confirm-body">
                <h2 id="picker-title">{title}</h2>
                <form class="picker-path" onSubmit={onGo}>
                    <label for="picker-path">{model.t("picker.path")}</label>
                    <input
                        id="picker-path"
                        type="text"
                        spellcheck={false}
                        autocomplete="off"
                        value={typed}
                        aria-invalid={error !== ""}
                        aria-describedby="picker-error"
                        onInput={(event) => {
                            editing.current = true;
                            setTyped(event.currentTarget.value);
                        }}
                    />
                    <button type="submit" class="quiet">
                        {model.t("picker.go")}
                    </button>
                    <button
                        type="button"
                        class="quiet"
                        disabled={!listing?.parent}
                        onClick={() => listing?.parent && void open(listing.parent, true)}
                    >
                        {model.t("picker.up")}
                    </button>
                </form>
                <p id="picker-error" class="field-error" role="alert">
                    {error}
                </p>
                {listing && listing.entries.length === 0 && <p class="picker-empty">{model.t("picker.empty")}</p>}
                <ul ref={list} class="picker-list" aria-label={model.t("picker.entries", { folder: listing?.path ?? "" })}>
                    {listing?.entries.map((entry) => (
                        <li key={entry.name}>
                            <button
                                type="button"
                                class={entry.folder ? "picker-folder" : "picker-file"}
                                aria-pressed={entry.folder ? undefined : chosenFile === entry.name}
                                onKeyDown={moveFocus}
                                onClick={() =>
                                    entry.folder
                                        ? void open(childPath(listing.path, entry.name), true)
                                        : setChosenFile(entry.name)
                                }
                                onDblClick={() => {
                                    if (!entry.folder) model.closePicker(childPath(listing.path, entry.name));
                                }}
                            >
                                <Icon name={entry.folder ? "folder" : "file"} />
                                <span>{entry.name}</span>
                            </button>
                        </li>
                    ))}
                </ul>
                {listing?.truncated && <p class="picker-empty">{model.t("picker.truncated")}</p>}
                <div class="confirm-buttons">
                    <button type="button" class="quiet" onClick={() => model.closePicker("")}>
                        {model.t("dlg.cancel")}
                    </button>
                    <button type="button" class="primary" disabled={!listing || (files && !chosenFile)} onClick={choose}>
                        {model.t(files ? "picker.chooseFile" : "picker.chooseFolder")}
                    </button>
                </div>
            </div>
        </dialog>
    );
}

export function PathPicker(): JSX.Element | null {
    const model = useModel();
    if (!model.picker) return null;
    return <PickerDialog key={model.picker.id} request={model.picker} />;
}
