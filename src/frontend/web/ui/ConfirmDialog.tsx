// A question in a modal dialog. Escape or a click outside cancels; the
// focus starts on Cancel for dangerous questions, else on the confirm button.
import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { Confirmation } from "../app/model.js";
import { useModel } from "./context.js";

function ConfirmDialog({ confirmation }: { confirmation: Confirmation }): JSX.Element {
    const model = useModel();
    const dialog = useRef<HTMLDialogElement>(null);
    const cancel = useRef<HTMLButtonElement>(null);
    const confirm = useRef<HTMLButtonElement>(null);
    const { id, danger } = confirmation;

    useEffect(() => {
        const element = dialog.current;
        if (!element) return;
        if (!element.open) element.showModal();
        (danger ? cancel : confirm).current?.focus();
        return () => element.close();
    }, [danger]);

    const onCancel = (event: Event): void => {
        event.preventDefault();
        model.answer(id, false);
    };
    // The dialog fills its box with the content, so a click on the dialog
    // element itself is a click on the backdrop.
    const onClick = (event: MouseEvent): void => {
        if (event.target === dialog.current) model.answer(id, false);
    };

    return (
        <dialog
            ref={dialog}
            class="confirm"
            aria-labelledby={confirmation.title ? `confirm-title-${id}` : undefined}
            aria-describedby={`confirm-text-${id}`}
            onCancel={onCancel}
            onClick={onClick}
        >
            <div class="confirm-body">
                {confirmation.title && <h2 id={`confirm-title-${id}`}>{confirmation.title}</h2>}
                <p id={`confirm-text-${id}`}>{confirmation.text}</p>
                {confirmation.bullets && (
                    <ul>
                        {confirmation.bullets.map((bullet) => (
                            <li key={bullet}>{bullet}</li>
                        ))}
                    </ul>
                )}
                <div class="confirm-buttons">
                    <button ref={cancel} type="button" class="quiet" onClick={() => model.answer(id, false)}>
                        {model.t("dlg.cancel")}
                    </button>
                    <button
                        ref={confirm}
                        type="button"
                        class={danger ? "danger" : "primary"}
                        onClick={() => model.answer(id, true)}
                    >
                        {confirmation.confirmLabel}
                    </button>
                </div>
            </div>
        </dialog>
    );
}

export function Confirmations(): JSX.Element {
    const model = useModel();
    return (
        <>
            {model.confirmations.map((confirmation) => (
                <ConfirmDialog key={confirmation.id} confirmation={confirmation} />
            ))}
        </>
    );
}
