// The lock screen, shown exactly while the app is locked.
import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useModel } from "./context.js";
import { Icon } from "./icons.js";

export function LockScreen(): JSX.Element | null {
    const model = useModel();
    const field = useRef<HTMLInputElement>(null);
    const [password, setPassword] = useState("");
    const locked = model.state?.locked === true;

    // A fresh lock starts with an empty field that has the focus.
    useEffect(() => {
        if (!locked) return;
        setPassword("");
        field.current?.focus();
    }, [locked, model.lockCount]);

    if (!locked) return null;

    const onSubmit = async (event: Event): Promise<void> => {
        event.preventDefault();
        if (await model.unlock(password)) {
            setPassword("");
        } else {
            field.current?.select();
        }
    };

    return (
        <div class="lock-screen" role="dialog" aria-modal="true" aria-labelledby="lock-title" aria-describedby="lock-text">
            <form class="lock-card" onSubmit={(event) => void onSubmit(event)}>
                <div class="lock-logo">
                    <Icon name="lock" />
                </div>
                <h1 id="lock-title">{model.t("lock.title")}</h1>
                <p id="lock-text">{model.t("lock.text")}</p>
                <label for="lock-password">{model.t("lock.label")}</label>
                <input
                    ref={field}
                    id="lock-password"
                    type="password"
                    autocomplete="current-password"
                    value={password}
                    aria-invalid={model.lockError !== ""}
                    aria-describedby="lock-error"
                    onInput={(event) => setPassword(event.currentTarget.value)}
                />
                <p id="lock-error" class="field-error" role="alert">
                    {model.lockError}
                </p>
                <button type="submit" class="primary" disabled={model.unlocking} aria-busy={model.unlocking}>
                    {model.t("lock.button")}
                </button>
            </form>
        </div>
    );
}
