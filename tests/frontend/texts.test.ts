// The text tables themselves: the window frame and the tray speak all six
// languages, and every translation keeps the values its English text takes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { languages, textTables, type TextKey } from "../../src/frontend/web/i18n/locale.js";
import trayTexts from "../../src/frontend/tray_texts.json";

const frameFamilies = ["nav", "status", "banner", "restart", "lock", "dlg", "app", "picker", "err"];
const englishKeys = Object.keys(textTables.en) as TextKey[];

function placeholders(text: string): string[] {
    return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1] ?? "").sort();
}

describe("page texts", () => {
    for (const language of languages) {
        const table = textTables[language];

        test(`${language}: the frame's texts are all there`, () => {
            const missing = englishKeys.filter((key) => frameFamilies.includes(key.split(".")[0] ?? "") && !table[key]);
            assert.deepEqual(missing, []);
        });

        test(`${language}: translations take the same values as English`, () => {
            for (const [key, text] of Object.entries(table) as [TextKey, string][]) {
                assert.deepEqual(placeholders(text), placeholders(textTables.en[key]), key);
            }
        });
    }
});

describe("tray and dialog texts", () => {
    const table = trayTexts as Record<string, Record<string, string>>;
    const keys = Object.keys(table["en"] ?? {});

    test("English has the fifteen texts, with en dashes in the tooltips", () => {
        assert.equal(keys.length, 15);
        assert.equal(table["en"]?.["tipSharing"], "Tessaline \u2013 sharing");
        assert.equal(table["en"]?.["tipStopped"], "Tessaline \u2013 not sharing");
        assert.equal(table["en"]?.["stoppedErr"], "Stopped: %s");
    });

    test("the six languages carry the same keys, each %s kept", () => {
        assert.deepEqual(Object.keys(table).sort(), [...languages].sort());
        for (const language of languages) {
            const texts = table[language] ?? {};
            assert.deepEqual(Object.keys(texts), keys, language);
            for (const key of keys) {
                const count = (text: string | undefined): number => text?.split("%s").length ?? 0;
                assert.equal(count(texts[key]), count(table["en"]?.[key]), `${language} ${key}`);
                assert.ok((texts[key] ?? "").trim() !== "", `${language} ${key}`);
            }
        }
    });
});
