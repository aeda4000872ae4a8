import { createContext } from "preact";
import { useContext, useLayoutEffect, useReducer } from "preact/hooks";
import type { AppModel } from "../app/model.js";

export const ModelContext = createContext<AppModel | null>(null);

// The page's model; the component is drawn again after every change.
export function useModel(): AppModel {
    const model = useContext(ModelContext);
    if (!model) throw new Error("useModel outside ModelContext");
    return model;
}

// Subscribes the calling component to the model's changes. A layout effect
// runs as the first render completes, so no change made after it is missed.
export function useModelUpdates(model: AppModel): void {
    const [, redraw] = useReducer((n: number) => n + 1, 0);
    useLayoutEffect(() => model.subscribe(() => redraw(0)), [model]);
}
