import { createContext } from "preact";
import { useContext, useEffect, useReducer } from "preact/hooks";
import type { AppModel } from "../app/model.js";

export const ModelContext = createContext<AppModel | null>(null);

// The page's model; the component is drawn again after every change.
export function useModel(): AppModel {
    const model = useContext(ModelContext);
    if (!model) throw new Error("useModel outside ModelContext");
    return model;
}

// Subscribes the calling component to the model's changes.
export function useModelUpdates(model: AppModel): void {
    const [, redraw] = useReducer((n: number) => n + 1, 0);
    useEffect(() => model.subscribe(() => redraw(0)), [model]);
}
